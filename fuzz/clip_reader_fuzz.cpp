// The clip reader on arbitrary file bytes: never a crash, never more memory than the file holds,
// and the same messages whether the clip is read by position or whole, front to back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/storage/sei.h"

namespace sei = core::storage::sei;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const int fd = memfd_create("clip", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  const auto messages = sei::extract_sei_messages(path);
  // Whatever parsed must also write out as CSV.
  if (!messages.empty()) (void)sei::sei_csv_text(messages);

  // The clip read by position (as from memory) and read whole, front to back (as from a cold
  // drive), in blocks whose size comes from the first byte: the same messages as the reader's,
  // and a sink sees every byte once, in order.
  const auto by_position = [&] {
    sei::detail::ClipFile file;
    if (!file.open(path)) std::abort();
    try {
      return sei::detail::has_moov(file) ? sei::detail::read_units(file) : std::vector<SeiMetadata>();
    } catch (const std::exception&) {
      return std::vector<SeiMetadata>();
    }
  }();
  const auto whole = [&] {
    sei::detail::ClipFile file;
    if (!file.open(path)) std::abort();
    std::string seen;
    std::vector<SeiMetadata> out;
    const size_t block = 1 + (size ? data[0] % 97 : 0);
    sei::detail::SequentialReader reader(file, block, [&seen](std::string_view b) { seen += b; });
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
