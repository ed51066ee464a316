// The clip reader on arbitrary file bytes: never a crash, never more memory than the file holds.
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

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)sei::detail::extract_proto_payload(bytes);
  if (sei::detail::strip_emulation_prevention_bytes(bytes).size() > size) std::abort();
  return 0;
}
