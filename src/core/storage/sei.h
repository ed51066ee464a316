// The car's per-frame metadata: reading the SeiMetadata messages out of one dashcam clip, writing
// them as a clip's SEI CSV, and deriving the minute's speed samples, the one-per-second GPS trip
// points and the day GPS logs. The upload-set preparation is the only caller. No state is kept;
// every function may run on any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsutil.h"
#include "dashcam.pb.h"

namespace core::storage::sei {

// Frames per second of the car's recordings; a frame's time is its clip's start plus index / SEI_FPS.
inline constexpr int SEI_FPS = 36;

// Every SeiMetadata embedded in the clip at `vid_path`, in file order. An empty list means the clip
// has no valid SEI: unreadable, cut short (no moov box after an intact box chain), not an MP4, or
// no unit that parses. Never throws; the file is always closed.
//
// The read pattern follows where the clip is. In the page cache, only the metadata is read: one
// small read per frame, under 1 % of the file. On the drive, those small reads would each wait on
// the device, so the clip is read once, front to back, in large reads, and the units are taken
// from those bytes: never much slower than one sequential read of the file.
std::vector<SeiMetadata> extract_sei_messages(const std::string& vid_path);

// Sees every byte of a clip read whole, in file order, one large block at a time.
using BlockSink = std::function<void(std::string_view block)>;

// A clip's messages, and whether `sink` saw every byte of the file on the way.
struct ClipRead {
  std::vector<SeiMetadata> messages;
  bool whole_file = false;
};

// extract_sei_messages for a caller that also needs every byte of the clip (to hash it): when the
// clip has to come from the drive and yields messages, it is read to its end and every block goes
// to `sink` too, so the drive delivers each byte once. Otherwise `whole_file` is false and the
// caller reads the clip itself (from memory). Never throws; an exception from `sink` counts as a
// read failure (no messages).
ClipRead read_clip(const std::string& vid_path, const BlockSink& sink);

// One column of the SEI CSV: a schema field, in declaration order.
struct CsvColumn {
  const google::protobuf::FieldDescriptor* field;
  std::string_view name;
};

// The SEI CSV's columns: every SeiMetadata field in declaration order, worked out once from the
// message descriptor. The writer walks them per record; the fusion reads camera files by them.
std::span<const CsvColumn> csv_columns();

// Position in csv_columns() of the field named `name`. Throws std::logic_error when the schema
// has no such field (code and schema out of step).
size_t csv_column(std::string_view name);

// The SEI CSV text of a clip's messages: a header of the schema's field names in declaration
// order, then one CR LF record per message. Never throws except on memory exhaustion.
std::string sei_csv_text(const std::vector<SeiMetadata>& messages);

// Writes sei_csv_text(messages) to `csv_path`, replacing the file whole.
// Throws core::OSError when the file cannot be written.
void write_sei_csv(const std::vector<SeiMetadata>& messages, const std::string& csv_path);

// Up to three speeds in km/h with two decimals: the first, middle and last frame. Never throws.
std::vector<double> speed_samples_kmh(const std::vector<SeiMetadata>& messages);

// One GPS row per second of video, in the column order of the device GPS log. SEI carries no
// altitude, climb or accuracy, so those are always 0.
struct TripPoint {
  std::int64_t sys_time = 0;  // milliseconds since the epoch
  std::int64_t time = 0;      // the same instant again
  double lat = 0;
  double lon = 0;
  std::int64_t alt = 0;
  double speed = 0;  // m/s, two decimals
  std::int64_t climb = 0;
  std::int64_t hor_error = 0;
  std::int64_t ver_error = 0;
  bool operator==(const TripPoint&) const = default;
};

// One clip's messages and the clip's start time in seconds since the epoch.
struct TimedClip {
  double start_time = 0;
  std::span<const SeiMetadata> messages;
};

// Every 36th frame that has a GPS fix, of all clips, stably sorted by time.
// Throws core::ValueError when a frame time is not a finite number of milliseconds.
std::vector<TripPoint> sample_trip_points(const std::vector<TimedClip>& clips);

// One line of a day GPS log, without its LF: the nine values joined by ",".
std::string trip_point_line(const TripPoint& point);

// Writes one log per local calendar day into `out_dir`, named "<YYYY-MM-DD>-<first 8 hex of the
// SHA-256 of the text>.log", each replaced whole; returns their paths in ascending date order.
// Every day is worked out before any file is written: core::ValueError for a time outside the
// calendar's range. Throws core::OSError at the first file that cannot be written.
std::vector<std::string> write_day_gps_logs(const std::vector<TripPoint>& points,
                                            const std::string& out_dir);

// Steps of the clip reader, exposed for tests and fuzzing.
namespace detail {

// A read of a memory-only ClipFile that would have waited on the drive.
struct NotInMemory : std::exception {
  const char* what() const noexcept override { return "clip not in memory"; }
};

// A clip's bytes by position, as the box and NAL readers ask for them.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The file's size when it was opened.
  virtual std::uint64_t size() const = 0;
  // Up to `n` bytes at `pos` into `out`, fewer only at the end of the file.
  // Throws core::OSError on a read failure.
  virtual size_t read_at(std::uint64_t pos, size_t n, char* out) = 0;
};

// One clip opened for reading by position. Reads go through a small read-ahead window so a NAL
// header and a short SEI unit cost one system call, and skipped video is never touched.
class ClipFile : public ByteSource {
 public:
  // Opens a regular file; false when it cannot be opened or is not a regular file.
  bool open(const std::string& path);
  std::uint64_t size() const override { return size_; }
  size_t read_at(std::uint64_t pos, size_t n, char* out) override;
  // The same without the window, for large reads: straight into `out`.
  size_t read_through(std::uint64_t pos, size_t n, char* out);
  // While on, a read that would wait on the drive throws NotInMemory instead of waiting (every
  // read does where the system cannot tell), so small reads are only ever served from memory.
  void set_memory_only(bool on) { memory_only_ = on; }
  // Tells the system the file will be read front to back (a larger read-ahead).
  void advise_sequential() const;
  // Bytes the reader has taken from the file so far (for the benchmark's count).
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  fsutil::Fd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t bytes_read_ = 0;
  bool memory_only_ = false;
  std::vector<char> window_;
  std::uint64_t window_pos_ = 0;
  size_t window_len_ = 0;
};

// The same clip read once, front to back, in blocks of `block` bytes, for a clip on the drive.
// Positions must be asked for in rising order (as the box and NAL readers do): bytes before the
// last position asked for are gone. Every block read goes to `sink` when there is one; without
// one, a jump of more than a block is a seek.
class SequentialReader : public ByteSource {
 public:
  SequentialReader(ClipFile& file, size_t block, BlockSink sink = {});
  std::uint64_t size() const override { return file_.size(); }
  // Throws std::logic_error for a position before one already asked for.
  size_t read_at(std::uint64_t pos, size_t n, char* out) override;
  // Reads on to the end of the file (for the sink).
  void drain();

 private:
  bool read_block();
  ClipFile& file_;
  size_t block_;
  BlockSink sink_;
  std::vector<char> buf_;   // its first len_ bytes are the file's [next_ - len_, next_)
  size_t len_ = 0;
  size_t head_ = 0;         // bytes of those before the last position asked for
  std::uint64_t next_ = 0;  // file offset of the next block
  bool at_end_ = false;
};

// True when the chain of top-level boxes is intact up to a moov box.
bool has_moov(ByteSource& file);

// Where the first top-level mdat's payload lies. `size` is meaningful only when `bounded`; a
// payload size of 0 (declared size 0, or equal to the header) is unbounded: it runs to the end
// of the file. A declared size smaller than its header leaves `empty` set (no units).
struct MdatPayload {
  std::uint64_t offset = 0;
  bool bounded = false;
  bool empty = false;
  std::uint64_t size = 0;
};
// Throws core::ValueError "mdat atom not found", "truncated extended atom size" or
// "invalid MP4 atom size".
MdatPayload find_mdat(ByteSource& file);

// Walks the mdat payload's length-prefixed NAL units, handing out the SEI user-data ones whole.
class NalWalker {
 public:
  NalWalker(ByteSource& file, const MdatPayload& payload) : file_(file), payload_(payload), pos_(payload.offset) {}
  // The next candidate unit, or false when the walk has ended.
  bool next(std::string& unit);

 private:
  ByteSource& file_;
  MdatPayload payload_;
  std::uint64_t pos_;
  std::uint64_t consumed_ = 0;
  bool done_ = false;
};

// Every message of the first mdat's units, in file order (the moov test is the caller's).
// Throws what find_mdat and the reads throw.
std::vector<SeiMetadata> read_units(ByteSource& file);

// The message bytes of a candidate unit (after 0x42 filler and the 0x69 marker, last byte cut,
// emulation prevention removed), or nullopt when the unit has no such layout.
std::optional<std::string> extract_proto_payload(std::string_view unit);
// The same into a caller's buffer (no allocation per unit); false when there are none.
bool extract_proto_payload_into(std::string_view unit, std::string& out);

// H.264 emulation-prevention removal: a 0x03 after two or more zero bytes is dropped.
std::string strip_emulation_prevention_bytes(std::string_view bytes);
void strip_emulation_prevention_bytes_into(std::string_view bytes, std::string& out);

// The CSV text of one field's value in `message`: repeated values joined by ";".
std::string format_field_value(const google::protobuf::Message& message,
                               const google::protobuf::FieldDescriptor* field);

}  // namespace detail
}  // namespace core::storage::sei
