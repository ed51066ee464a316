#include "core/storage/sei.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"

namespace core::storage::sei {
namespace {

// The generated schema code and the runtime library must agree; this stops the program at load
// when they do not, rather than misreading messages later.
[[maybe_unused]] const bool kRuntimeChecked = [] {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  return true;
}();

// Top-level box header: size (4 bytes, big-endian), type (4 bytes); size 1 means a 64-bit size
// follows (16-byte header). The size counts the whole box.
constexpr size_t kBoxHeader = 8;
constexpr size_t kExtendedHeader = 16;

// mdat payload: NAL units, each after a 4-byte big-endian length. A candidate unit is NAL type 6
// (SEI) whose first SEI message is payload type 5 (user data unregistered).
constexpr unsigned kNalTypeSei = 6;
constexpr unsigned char kSeiUserDataUnregistered = 5;
constexpr unsigned char kFiller = 0x42;
constexpr unsigned char kMarker = 0x69;

// A 60-second clip at SEI_FPS frames per second.
constexpr size_t kMinuteFrames = 2164;

// The fewest bytes of a file that one message takes: its unit's length (4), the NAL header and
// payload type, the payload size byte, the marker, one byte of payload and the unit's last byte.
constexpr std::uint64_t kMinMessageBytes = 10;

// Enough for a NAL length, a short SEI unit and the next unit's length and header in one read.
constexpr size_t kReadAhead = 160;

// Reads of a clip taken whole: large enough that a system call and a wait on the drive are
// spread over many frames' video.
constexpr size_t kSequentialBlock = 1 << 20;


std::uint64_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint64_t{u[0]} << 24) | (std::uint64_t{u[1]} << 16) | (std::uint64_t{u[2]} << 8) | u[3];
}

std::uint64_t be64(const char* p) { return (be32(p) << 32) | be32(p + 4); }

bool type_is(const char* header, const char* type) { return std::memcmp(header + 4, type, 4) == 0; }

// Adds without wrapping; a sum past the largest position saturates (it can never be read).
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

namespace detail {

bool ClipFile::open(const std::string& path) {
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.valid()) return false;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_ = static_cast<std::uint64_t>(st.st_size);
  window_.resize(kReadAhead);
  return true;
}

size_t ClipFile::read_through(std::uint64_t pos, size_t n, char* out) {
  size_t done = 0;
  while (done < n) {
    const std::uint64_t at = pos + done;
    if (at >= static_cast<std::uint64_t>(LLONG_MAX)) break;
    ssize_t got;
    if (memory_only_) {
#ifdef RWF_NOWAIT
      iovec part{out + done, n - done};
      got = ::preadv2(fd_.get(), &part, 1, static_cast<off_t>(at), RWF_NOWAIT);
      // EAGAIN: the pages are not in memory; EOPNOTSUPP: this file system cannot tell.
      if (got < 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) throw NotInMemory();
#else
      throw NotInMemory();
#endif
    } else {
      got = ::pread(fd_.get(), out + done, n - done, static_cast<off_t>(at));
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      throw OSError::from_errno(errno, "cannot read clip");
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes_read_ += done;
  return done;
}

void ClipFile::advise_sequential() const {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

size_t ClipFile::read_at(std::uint64_t pos, size_t n, char* out) {
  if (pos >= window_pos_ && pos - window_pos_ <= window_len_ && n <= window_len_ - (pos - window_pos_)) {
    std::memcpy(out, window_.data() + (pos - window_pos_), n);
    return n;
  }
  if (n > window_.size()) return read_through(pos, n, out);
  window_len_ = 0;  // stays empty if the read throws
  window_pos_ = pos;
  window_len_ = read_through(pos, window_.size(), window_.data());
  const size_t got = n < window_len_ ? n : window_len_;
  std::memcpy(out, window_.data(), got);
  return got;
}

SequentialReader::SequentialReader(ClipFile& file, size_t block, BlockSink sink)
    : file_(file), block_(block ? block : 1), sink_(std::move(sink)) {
  file_.advise_sequential();
}

bool SequentialReader::read_block() {
  if (at_end_) return false;
  // Bytes before the last position asked for are never asked for again: keep only the rest.
  if (head_ > 0) {
    std::memmove(buf_.data(), buf_.data() + head_, len_ - head_);
    len_ -= head_;
    head_ = 0;
  }
  if (buf_.size() < len_ + block_) buf_.resize(len_ + block_);
  const size_t got = file_.read_through(next_, block_, buf_.data() + len_);
  if (got == 0) {
    at_end_ = true;
    return false;
  }
  if (sink_) sink_(std::string_view(buf_.data() + len_, got));
  len_ += got;
  next_ += got;
  return true;
}

size_t SequentialReader::read_at(std::uint64_t pos, size_t n, char* out) {
  if (pos < next_ - len_ + head_) throw std::logic_error("clip read out of order");
  if (pos >= next_) {
    len_ = head_ = 0;
    // Without anyone to see the bytes, a long jump is a seek.
    if (!sink_ && pos - next_ > block_) next_ = pos;
    while (next_ <= pos) {
      if (!read_block()) return 0;        // the file ends before `pos`
      if (next_ <= pos) len_ = head_ = 0;  // a block wholly before `pos`
    }
  }
  head_ = static_cast<size_t>(pos - (next_ - len_));
  while (next_ - pos < n && read_block()) {
  }
  const size_t got = static_cast<size_t>(std::min<std::uint64_t>(n, next_ - pos));
  if (got > 0) std::memcpy(out, buf_.data() + (pos - (next_ - len_)), got);
  return got;
}

void SequentialReader::drain() {
  while (read_block()) len_ = head_ = 0;
}

bool has_moov(ByteSource& file) {
  const std::uint64_t file_size = file.size();
  std::uint64_t offset = 0;
  char header[kBoxHeader];
  while (file_size >= kBoxHeader && offset <= file_size - kBoxHeader) {
    if (file.read_at(offset, kBoxHeader, header) < kBoxHeader) return false;
    if (type_is(header, "moov")) return true;
    std::uint64_t size = be32(header);
    if (size == 1) {
      char ext[8];
      if (file.read_at(offset + kBoxHeader, sizeof ext, ext) < sizeof ext) return false;
      size = be64(ext);
    }
    if (size < kBoxHeader || size > file_size - offset) return false;
    offset += size;
  }
  return false;
}

MdatPayload find_mdat(ByteSource& file) {
  std::uint64_t pos = 0;
  char header[kBoxHeader];
  for (;;) {
    if (file.read_at(pos, kBoxHeader, header) < kBoxHeader) throw ValueError("mdat atom not found");
    std::uint64_t size = be32(header);
    std::uint64_t header_len = kBoxHeader;
    if (size == 1) {
      char ext[8];
      if (file.read_at(pos + kBoxHeader, sizeof ext, ext) < sizeof ext)
        throw ValueError("truncated extended atom size");
      size = be64(ext);
      header_len = kExtendedHeader;
    }
    if (type_is(header, "mdat")) {
      MdatPayload payload;
      payload.offset = pos + header_len;
      // A payload size of 0, declared as 0 or as the bare header, runs to the end of the file.
      if (size == 0 || size == header_len) return payload;
      payload.bounded = true;
      if (size < header_len) {
        payload.empty = true;
        return payload;
      }
      payload.size = size - header_len;
      return payload;
    }
    if (size < header_len) throw ValueError("invalid MP4 atom size");
    pos = add_sat(pos, size);
  }
}

bool NalWalker::next(std::string& unit) {
  if (payload_.empty) return false;
  char head[6];
  while (!done_ && (!payload_.bounded || consumed_ < payload_.size)) {
    // One read covers the length and the two bytes that decide whether the unit is a candidate.
    const size_t got = file_.read_at(pos_, sizeof head, head);
    if (got < 4) break;
    const std::uint64_t len = be32(head);
    const std::uint64_t next_pos = add_sat(pos_, 4 + len);
    consumed_ = add_sat(consumed_, 4 + len);
    if (len < 2) {
      pos_ = next_pos;
      continue;
    }
    if (got < sizeof head) break;
    const auto nal_header = static_cast<unsigned char>(head[4]);
    const auto payload_type = static_cast<unsigned char>(head[5]);
    if ((nal_header & 0x1f) != kNalTypeSei || payload_type != kSeiUserDataUnregistered) {
      pos_ = next_pos;
      continue;
    }
    // A damaged length can claim up to 4 GiB: what the file no longer holds is a short read.
    const std::uint64_t body_pos = pos_ + 6;
    const std::uint64_t body_len = len - 2;
    if (body_pos > file_.size() || body_len > file_.size() - body_pos) break;
    unit.resize(static_cast<size_t>(len));
    unit[0] = head[4];
    unit[1] = head[5];
    if (file_.read_at(body_pos, static_cast<size_t>(body_len), unit.data() + 2) < body_len) break;
    pos_ = next_pos;
    return true;
  }
  done_ = true;
  return false;
}

std::optional<std::string> extract_proto_payload(std::string_view unit) {
  std::string out;
  if (!extract_proto_payload_into(unit, out)) return std::nullopt;
  return out;
}

bool extract_proto_payload_into(std::string_view unit, std::string& out) {
  const size_t n = unit.size();
  if (n < 2) return false;
  for (size_t i = 3; i + 2 <= n; ++i) {  // i up to n - 2 inclusive
    const auto c = static_cast<unsigned char>(unit[i]);
    if (c == kFiller) continue;
    if (c != kMarker) return false;
    strip_emulation_prevention_bytes_into(unit.substr(i + 1, n - 2 - i), out);
    return true;
  }
  return false;
}

std::string strip_emulation_prevention_bytes(std::string_view bytes) {
  std::string out;
  strip_emulation_prevention_bytes_into(bytes, out);
  return out;
}

void strip_emulation_prevention_bytes_into(std::string_view bytes, std::string& out) {
  out.resize(bytes.size());
  size_t kept = 0;
  int zeros = 0;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (zeros >= 2 && c == 0x03) {
      zeros = 0;
      continue;
    }
    out[kept++] = ch;
    zeros = c == 0 ? zeros + 1 : 0;
  }
  out.resize(kept);
}

}  // namespace detail

namespace detail {

std::vector<SeiMetadata> read_units(ByteSource& file) {
  NalWalker walker(file, find_mdat(file));
  std::vector<SeiMetadata> messages;
  // Room for a whole minute up front: growing a vector of messages one doubling at a time
  // costs more than reading them. A file too short to hold a minute gets room for what it can
  // hold: a short or damaged one reserves in proportion to its size, not a minute's worth.
  messages.reserve(static_cast<size_t>(std::min<std::uint64_t>(kMinuteFrames, file.size() / kMinMessageBytes)));
  std::string unit, bytes;  // reused for every unit
  while (walker.next(unit)) {
    if (!extract_proto_payload_into(unit, bytes)) continue;
    // Protocol Buffers messages are capped at 2 GiB; anything larger cannot parse.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) continue;
    SeiMetadata& message = messages.emplace_back();
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) messages.pop_back();
  }
  return messages;
}

}  // namespace detail

ClipRead read_clip(const std::string& vid_path, const BlockSink& sink) {
  try {
    detail::ClipFile file;
    if (!file.open(vid_path)) return {};
    // From memory, the small reads; the first read that would wait on the drive ends that try.
    file.set_memory_only(true);
    try {
      if (!detail::has_moov(file)) return {};
      return {detail::read_units(file), false};
    } catch (const detail::NotInMemory&) {
      file.set_memory_only(false);
    }
    if (!detail::has_moov(file)) return {};
    detail::SequentialReader reader(file, kSequentialBlock, sink);
    ClipRead read{detail::read_units(reader), false};
    // A clip without messages fails whatever its digest, so its rest is not worth reading.
    if (sink && !read.messages.empty()) {
      reader.drain();
      read.whole_file = true;
    }
    return read;
  } catch (const std::exception&) {
    // Any failure, a format error or exhausted memory included, means the clip has no valid SEI.
    return {};
  }
}

std::vector<SeiMetadata> extract_sei_messages(const std::string& vid_path) {
  return read_clip(vid_path, {}).messages;
}

}  // namespace core::storage::sei
