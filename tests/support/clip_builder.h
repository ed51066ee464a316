// Synthetic dashcam clips in the car's layout, for tests and benchmarks: an mdat box first with
// its full size, the moov box last, one SEI unit per frame holding a real SeiMetadata (with
// emulation-prevention bytes where needed), and video-sized slice units between them. Damaged
// variants reproduce what a pulled drive or a foreign file leaves behind.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "dashcam.pb.h"

namespace testutil {

// Frames of a 60-second clip at 36 frames per second, as the car writes them.
inline constexpr size_t kMinuteClipFrames = 2164;

enum class ClipDamage {
  kNone,
  kCutShort,     // recording interrupted inside mdat: no moov, mdat claims more than the file holds
  kZeroSizeBox,  // a box of declared size 0 ahead of moov
  kSizeOneBox,   // the first box has a 64-bit size and the file ends inside it (12 bytes in all)
  kBadPayload,   // the middle frame's message bytes do not parse
  kUnitPastEnd,  // the last SEI unit's length claims more bytes than the file holds
};

struct ClipOptions {
  // Bytes of slice data after each frame's SEI unit (about 18,500 makes a 40 MB minute).
  size_t video_bytes_per_frame = 0;
  // Number of 0x42 filler bytes ahead of the 0x69 marker.
  size_t filler_count = 2;
  // moov ahead of an mdat of declared size 0 (the payload runs to the end of the file).
  bool moov_first = false;
  // The mdat header in the 16-byte form with a 64-bit size.
  bool extended_mdat_size = false;
  ClipDamage damage = ClipDamage::kNone;
};

// The NAL unit that carries one message: 06 05 <size> 42.. 69 <message, emulation-prevented> 80.
std::string sei_unit(const SeiMetadata& message, size_t filler_count = 2);

// H.264 emulation prevention: a 0x03 inserted after two zero bytes ahead of 00..03.
std::string add_emulation_prevention(const std::string& rbsp);

// The whole clip as bytes (fine for small clips; write_clip streams large ones).
std::string clip_bytes(const std::vector<SeiMetadata>& frames, const ClipOptions& options = {});

// Writes the clip to `path`, streaming frame by frame so memory stays small.
void write_clip(const std::string& path, const std::vector<SeiMetadata>& frames, const ClipOptions& options = {});

// "<YYYY-MM-DD_HH-MM-SS>-<camera>.mp4" for `start` in the process's local time.
std::string clip_file_name(std::time_t start, const std::string& camera);

// Writes the clip into `folder` under its dashcam name and returns the path.
std::string write_dashcam_clip(const std::string& folder, std::time_t start, const std::string& camera,
                               const std::vector<SeiMetadata>& frames, const ClipOptions& options = {});

// Whether the clip's first bytes are in the page cache (after testutil::drop_from_page_cache they
// should not be, unless the file system keeps files in memory).
bool clip_in_memory(const std::string& path);

// Frames of a steady drive: sequence numbers from `first_seq`, a GPS fix that moves every
// `gps_period` frames (GPS updates slower than frames), speed and other values constant.
struct DrivePlan {
  std::uint64_t first_seq = 0;
  double lat = 37.774929;
  double lon = -122.419416;
  double step_deg = 0.00001;
  size_t gps_period = 4;
  float speed_mps = 13.4f;
};
std::vector<SeiMetadata> drive_frames(size_t count, const DrivePlan& plan = {});

}  // namespace testutil
