// The fusion on arbitrary camera files: either a fused file whose digest matches, or the decode
// error; and the CSV reader reads back exactly what the CSV writer wrote.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/csv.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/storage/fusion.h"

namespace fusion = core::storage::fusion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);

  // Up to four cameras, split at 0x00 bytes; the first byte's low bits pick the labels.
  static const char* const kLabels[] = {"front", "back", "left_repeater", "right,pillar"};
  std::vector<fusion::FusionInput> inputs;
  size_t start = 0;
  for (size_t i = 0; i <= all.size() && inputs.size() < 4; ++i) {
    if (i == all.size() || all[i] == '\0') {
      const size_t k = (inputs.size() + (size ? data[0] : 0)) % 4;
      inputs.push_back({kLabels[k], std::string(all.substr(start, i - start))});
      start = i + 1;
    }
  }
  try {
    const auto fused = fusion::fuse_sei_files(inputs);
    if (fused.digest != core::digest::sha256_hex(fused.bytes)) std::abort();
    if (fused.bytes.size() < 2 || fused.bytes.compare(fused.bytes.size() - 2, 2, "\r\n") != 0) std::abort();
  } catch (const core::UnicodeDecodeError&) {
  }

  // Round trip: records written in the house form read back unchanged. A record of one empty
  // cell is written as a blank line, which reads as no cells, so it is left out.
  auto records = core::csv::parse(all);
  std::erase_if(records, [](const auto& r) { return r.size() == 1 && r[0].empty(); });
  std::string written;
  for (const auto& r : records) core::csv::append_record(written, r);
  if (core::csv::parse(written) != records) std::abort();
  return 0;
}
