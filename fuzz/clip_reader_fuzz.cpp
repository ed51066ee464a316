// The clip reader on arbitrary file bytes: never a crash, never more memory than the file holds,
// and the same messages whether the clip is read by position or whole, front to back.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/storage/sei.h"

namespace sei = core::storage::sei;

namespace {

// The clip's file: unnamed, on the disk file system this program lies on, where the reader asks
// the page cache for the bytes as it does for a clip already read once. A memory file cannot
// answer that question, so there every input would take the cold-drive path and its megabyte
// buffer: it is only the fallback where no unnamed file can be made.
int clip_file() {
  char dir[PATH_MAX] = {};
  if (readlink("/proc/self/exe", dir, sizeof dir - 1) > 0) {
    if (char* slash = std::strrchr(dir, '/'); slash && slash != dir) *slash = '\0';
    const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
  }
  return memfd_create("clip", MFD_CLOEXEC);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const int fd = clip_file();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0) std::abort();
  if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();

  const auto messages = sei::extract_sei_messages(path);
  // Whatever parsed must also write out as CSV.
  if (!messages.empty()) (void)sei::sei_csv_text(messages);

  // The clip read by position (as from memory) and then read whole, front to back (as from a
  // cold drive), through one descriptor as the reader itself does: the same messages as the
  // reader's, and a sink sees every byte once, in order. The whole read takes 1 to 16 blocks, as
  // many as the last byte says (a clip's first byte is nearly always 0), so block edges fall
  // anywhere in the clip and a short input is read a few bytes at a time, while every input costs
  // only a few reads.
  sei::detail::ClipFile file;
  if (!file.open(path)) std::abort();
  const auto by_position = [&] {
    try {
      return sei::detail::has_moov(file) ? sei::detail::read_units(file) : std::vector<SeiMetadata>();
    } catch (const std::exception&) {
      return std::vector<SeiMetadata>();
    }
  }();
  const auto whole = [&] {
    std::string seen;
    seen.reserve(size);
    std::vector<SeiMetadata> out;
    const size_t blocks = 1 + (size ? data[size - 1] % 16 : 0);
    sei::detail::SequentialReader reader(file, size / blocks + 1, [&seen](std::string_view b) { seen += b; });
    try {
      if (sei::detail::has_moov(file)) out = sei::detail::read_units(reader);
    } catch (const std::exception&) {
      out.clear();
    }
    reader.drain();
    if (seen != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
    return out;
  }();
  for (const auto* other : {&by_position, &whole}) {
    if (other->size() != messages.size()) std::abort();
    for (size_t i = 0; i < messages.size(); ++i)
      if ((*other)[i].SerializeAsString() != messages[i].SerializeAsString()) std::abort();
  }

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)sei::detail::extract_proto_payload(bytes);
  if (sei::detail::strip_emulation_prevention_bytes(bytes).size() > size) std::abort();
  return 0;
}
