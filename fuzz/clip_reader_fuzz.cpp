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

  // The clip read whole, front to back, as from a cold drive, gives the same messages, and a sink
  // sees every byte once, in order. The block size comes from the first byte.
  {
    sei::detail::ClipFile file;
    if (!file.open(path)) std::abort();
    std::vector<SeiMetadata> whole;
    std::string seen;
    const size_t block = 1 + (size ? data[0] % 97 : 0);
    sei::detail::SequentialReader reader(file, block, [&seen](std::string_view b) { seen += b; });
    try {
      if (sei::detail::has_moov(file)) whole = sei::detail::read_units(reader);
    } catch (const std::exception&) {
      whole.clear();
    }
    reader.drain();
    if (whole.size() != messages.size()) std::abort();
    for (size_t i = 0; i < whole.size(); ++i)
      if (whole[i].SerializeAsString() != messages[i].SerializeAsString()) std::abort();
    if (seen != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
  }

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)sei::detail::extract_proto_payload(bytes);
  if (sei::detail::strip_emulation_prevention_bytes(bytes).size() > size) std::abort();
  return 0;
}
