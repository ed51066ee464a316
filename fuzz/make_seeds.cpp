// Seed inputs for the fuzz targets: small clips in the car's layout (and damaged ones), camera CSV
// files of the same frames, and request heads as the loopback servers get them.
// Usage: make_seeds CLIP_DIR CSV_DIR HTTP_DIR
#include <fstream>
#include <string>

#include "core/storage/sei.h"
#include "support/clip_builder.h"

namespace {
void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string clips = argv[1], csvs = argv[2], heads = argv[3];
  const auto frames = testutil::drive_frames(6);
  using testutil::ClipDamage;
  int n = 0;
  for (ClipDamage d : {ClipDamage::kNone, ClipDamage::kCutShort, ClipDamage::kBadPayload, ClipDamage::kUnitPastEnd}) {
    put(clips + "/clip" + std::to_string(n++), testutil::clip_bytes(frames, {.video_bytes_per_frame = 40, .damage = d}));
  }
  put(clips + "/moov_first", testutil::clip_bytes(frames, {.moov_first = true}));
  put(clips + "/extended", testutil::clip_bytes(frames, {.extended_mdat_size = true}));

  const std::string front = core::storage::sei::sei_csv_text(frames);
  const std::string back = core::storage::sei::sei_csv_text(std::vector<SeiMetadata>(frames.begin() + 2, frames.end()));
  put(csvs + "/two_cameras", front + std::string(1, '\0') + back);
  put(csvs + "/one_camera", front);
  put(csvs + "/quoted", "a,\"b,\"\"c\"\r\nd\re\n\"\"");

  put(heads + "/relay", "POST / HTTP/1.1\r\nHost: 127.0.0.1:45121\r\nX-Korrin-Relay-Token: 0a1b\r\n"
                        "Content-Length: 33\r\n\r\nsigninwithapple://callback?code=a");
  put(heads + "/landing", "GET /google?code=4%2Fa&state=s HTTP/1.1\nHost: 127.0.0.1:38251\nAccept: */*\n\n");
  put(heads + "/post", "POST /google HTTP/1.0\r\nOrigin: http://127.0.0.1:38251\r\nContent-Length: +0012 \r\n\r\n");
  return 0;
}
