#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>

#include "core/storage/sei.h"
#include "core/errors.h"
#include "support/bench_util.h"
#include "support/clip_builder.h"
#include "support/test_util.h"

namespace sei = core::storage::sei;
using testutil::ClipDamage;
using testutil::ClipOptions;

namespace {

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::vector<std::string> serialized(const std::vector<SeiMetadata>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.SerializeAsString());
  return out;
}

std::vector<SeiMetadata> read_bytes(const testutil::TempDir& dir, const std::string& bytes) {
  const std::string path = dir / "clip.mp4";
  testutil::write_file(path, bytes);
  return sei::extract_sei_messages(path);
}

std::string be32(std::uint64_t v) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xff);
  return s;
}

std::string box(const std::string& type, const std::string& body) { return be32(8 + body.size()) + type + body; }

std::string nal(const std::string& unit) { return be32(unit.size()) + unit; }

// A plain reading of the clip format over the whole file in memory, to check the seeking reader
// against on generated and damaged inputs.
std::vector<std::string> reference_read(const std::string& f) {
  auto u32 = [&](std::uint64_t at) -> std::uint64_t {
    return (std::uint64_t(std::uint8_t(f[at])) << 24) | (std::uint64_t(std::uint8_t(f[at + 1])) << 16) |
           (std::uint64_t(std::uint8_t(f[at + 2])) << 8) | std::uint8_t(f[at + 3]);
  };
  auto u64 = [&](std::uint64_t at) { return (u32(at) << 32) | u32(at + 4); };
  const std::uint64_t n = f.size();
  bool moov = false;
  for (std::uint64_t off = 0; off + 8 <= n;) {
    if (f.compare(off + 4, 4, "moov") == 0) { moov = true; break; }
    std::uint64_t size = u32(off);
    if (size == 1) {
      if (off + 16 > n) break;
      size = u64(off + 8);
    }
    if (size < 8 || size > n - off) break;
    off += size;
  }
  if (!moov) return {};
  std::uint64_t pos = 0, payload_off = 0;
  __int128 payload_size = 0;
  for (;;) {
    if (pos + 8 > n) return {};
    std::uint64_t size = u32(pos), hdr = 8;
    if (size == 1) {
      if (pos + 16 > n) return {};
      size = u64(pos + 8);
      hdr = 16;
    }
    if (f.compare(pos + 4, 4, "mdat") == 0) {
      payload_off = pos + hdr;
      payload_size = size == 0 ? 0 : (__int128)size - (__int128)hdr;
      break;
    }
    if (size < hdr) return {};
    if ((__int128)pos + size > (__int128)n) return {};
    pos += size;
  }
  std::vector<std::string> out;
  if (payload_size < 0) return out;
  __int128 consumed = 0;
  std::uint64_t at = payload_off;
  while (payload_size == 0 || consumed < payload_size) {
    if ((__int128)at + 4 > (__int128)n) break;
    std::uint64_t len = u32(at);
    at += 4;
    consumed += 4 + len;
    if (len < 2) { at += len; continue; }
    if ((__int128)at + 2 > (__int128)n) break;
    if ((std::uint8_t(f[at]) & 0x1f) != 6 || std::uint8_t(f[at + 1]) != 5) {
      at += len;
      continue;
    }
    if ((__int128)at + len > (__int128)n) break;
    std::string unit = f.substr(at, len);
    at += len;
    auto payload = sei::detail::extract_proto_payload(unit);
    if (!payload || payload->empty()) continue;
    SeiMetadata m;
    if (m.ParseFromString(*payload)) out.push_back(m.SerializeAsString());
  }
  return out;
}

// The clip read whole, front to back, in blocks of `block` bytes: its messages as the reader
// gives them (empty on a format error), and what a sink saw of the file.
struct Sequential {
  std::vector<std::string> messages;
  std::string seen;
};
Sequential read_sequentially(const std::string& path, size_t block, bool with_sink = true) {
  Sequential out;
  sei::detail::ClipFile file;
  if (!file.open(path) || !sei::detail::has_moov(file)) return out;
  sei::BlockSink sink;
  if (with_sink) sink = [&out](std::string_view b) { out.seen += b; };
  sei::detail::SequentialReader reader(file, block, sink);
  try {
    out.messages = serialized(sei::detail::read_units(reader));
  } catch (const core::ValueError&) {
  }
  reader.drain();
  return out;
}

// Bytes this process has read through system calls so far.
unsigned long long read_so_far() { return testutil::proc_io("rchar"); }

}  // namespace

TEST(SeiReader, CarLayoutYieldsEveryMessageInFileOrder) {
  testutil::TempDir dir;
  auto frames = testutil::drive_frames(200);
  // Values whose encodings hold 00 00 0x runs, so emulation-prevention bytes really occur.
  frames[3].set_latitude_deg(1.0);
  frames[4].set_longitude_deg(2.0);
  frames[5].set_frame_seq_no(0x10000000000ull);
  ASSERT_NE(testutil::sei_unit(frames[3]).find(std::string("\x00\x00\x03", 3)), std::string::npos);

  for (const ClipOptions& o : {ClipOptions{}, ClipOptions{.video_bytes_per_frame = 3000},
                               ClipOptions{.filler_count = 0}, ClipOptions{.extended_mdat_size = true},
                               ClipOptions{.video_bytes_per_frame = 500, .moov_first = true}}) {
    const std::string path = dir / "clip.mp4";
    testutil::write_clip(path, frames, o);
    EXPECT_EQ(serialized(sei::extract_sei_messages(path)), serialized(frames));
  }
}

TEST(SeiReader, DamagedClips) {
  testutil::TempDir dir;
  const auto frames = testutil::drive_frames(50);
  struct Case {
    ClipDamage damage;
    size_t expected;
  } cases[] = {
      {ClipDamage::kCutShort, 0},        // the units that landed would parse, but no moov
      {ClipDamage::kZeroSizeBox, 0},     // size 0 ahead of moov
      {ClipDamage::kSizeOneBox, 0},      // ends inside the 64-bit size
      {ClipDamage::kBadPayload, 49},     // only that frame is lost
      {ClipDamage::kUnitPastEnd, 49},    // the walk ends at the short read
  };
  for (const auto& c : cases) {
    const std::string path = dir / "clip.mp4";
    testutil::write_clip(path, frames, {.video_bytes_per_frame = 100, .damage = c.damage});
    auto got = sei::extract_sei_messages(path);
    EXPECT_EQ(got.size(), c.expected) << static_cast<int>(c.damage);
    std::vector<SeiMetadata> expect(frames.begin(), frames.end());
    if (c.damage == ClipDamage::kBadPayload) expect.erase(expect.begin() + 25);
    if (c.damage == ClipDamage::kUnitPastEnd) expect.pop_back();
    if (c.expected) {
      EXPECT_EQ(serialized(got), serialized(expect));
    }
  }
}

TEST(SeiReader, FilesThatAreNotClips) {
  testutil::TempDir dir;
  const std::string unit = testutil::sei_unit(testutil::drive_frames(1)[0]);
  const std::string mdat = box("mdat", nal(unit));
  const std::string moov = box("moov", "x");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"shorter than a box header", "\0\0\0\x08mda"},
      {"size 1, ends 8 bytes in", std::string("\0\0\0\x01mdat", 8)},
      {"size 1, ends 15 bytes in", std::string("\0\0\0\x01mdat\0\0\0\0\0\0\0", 15)},
      {"no moov", mdat},
      {"box past the end", be32(4096) + "mdat" + nal(unit) + moov},
      {"box size below 8", be32(7) + "free" + mdat + moov},
      {"text file", "this is not an mp4 file at all, just words\n"},
      {"moov but no mdat", moov + box("free", "abc")},
      {"mdat with random bytes", box("mdat", std::string(300, '\xa5')) + moov},
  };
  const size_t fds = open_descriptors();
  for (const auto& c : cases) EXPECT_TRUE(read_bytes(dir, c.bytes).empty()) << c.what;
  EXPECT_TRUE(sei::extract_sei_messages(dir / "missing.mp4").empty());
  EXPECT_TRUE(sei::extract_sei_messages(dir.path()).empty());
  EXPECT_EQ(read_bytes(dir, box("mdat", nal(unit)) + moov).size(), 1u);
  EXPECT_EQ(open_descriptors(), fds) << "the clip is closed on every path";
}

TEST(SeiReader, UnitSelectionAndLayout) {
  testutil::TempDir dir;
  SeiMetadata m;
  m.set_version(9);
  m.set_frame_seq_no(77);
  const std::string msg = m.SerializeAsString();
  auto unit_with = [&](std::string head, std::string body) { return head + body + msg + "\x80"; };
  struct Case {
    const char* what;
    std::string units;  // mdat payload
    size_t expected;
  } cases[] = {
      {"types 06 26 66 86 all count", nal(unit_with("\x06\x05\x10", "\x42\x69")) + nal(unit_with("\x26\x05\x10", "\x69")) +
                                          nal(unit_with("\x66\x05\x10", "\x42\x42\x69")) + nal(unit_with("\x86\x05\x10", "\x69")), 4},
      {"payload type 4 skipped", nal(unit_with(std::string("\x06\x04\x00", 3), "\x69")), 0},
      {"NAL type 5 skipped", nal(unit_with(std::string("\x05\x05\x00", 3), "\x69")), 0},
      {"length 0 and 1 skipped with their length field",
       be32(0) + be32(1) + "\x06" + nal(unit_with(std::string("\x06\x05\x00", 3), "\x69")), 1},
      {"empty message bytes skipped", nal(std::string("\x06\x05\x00\x69\x80", 5)), 0},
      {"other byte before the marker", nal(unit_with(std::string("\x06\x05\x00", 3), "\x42\x41\x69")), 0},
      {"no marker", nal(std::string("\x06\x05\x00\x42\x42\x42", 6)), 0},
  };
  for (const auto& c : cases) {
    auto got = read_bytes(dir, box("mdat", c.units) + box("moov", ""));
    EXPECT_EQ(got.size(), c.expected) << c.what;
    for (const auto& g : got) EXPECT_EQ(g.frame_seq_no(), 77u) << c.what;
  }
}

TEST(SeiReader, LastUnitMayReachPastDeclaredPayload) {
  testutil::TempDir dir;
  const auto frames = testutil::drive_frames(2);
  const std::string u0 = nal(testutil::sei_unit(frames[0]));
  const std::string u1 = nal(testutil::sei_unit(frames[1]));
  const std::string moov = box("moov", "");
  // The mdat claims the first unit and 2 bytes of the second: the second is still read whole,
  // and the walk stops there, so a third unit after it is not read.
  const std::string mdat_header = be32(8 + u0.size() + 2) + "mdat";
  EXPECT_EQ(serialized(read_bytes(dir, moov + mdat_header + u0 + u1 + u0)), serialized(frames));

  // A payload size of 0 runs to the end of the file; a declared size below the header gives none.
  const std::string ext = be32(1) + "mdat";  // the 64-bit form: size 1, then 8 bytes of size
  const struct {
    const char* what;
    std::string header;
    size_t expected;
  } cases[] = {
      {"declared size 0", be32(0) + "mdat", 3},
      {"declared size 0, 64-bit form", ext + be32(0) + be32(0), 3},
      {"header only: size 8", be32(8) + "mdat", 3},
      {"header only: size 16, 64-bit form", ext + be32(0) + be32(16), 3},
      {"size below the header", be32(4) + "mdat", 0},
      {"size below the header, 64-bit form", ext + be32(0) + be32(15), 0},
  };
  for (const auto& c : cases) {
    const std::string clip = moov + c.header + u0 + u1 + u0;
    EXPECT_EQ(read_bytes(dir, clip).size(), c.expected) << c.what;
    EXPECT_EQ(serialized(read_bytes(dir, clip)), reference_read(clip)) << c.what;
  }
}

TEST(SeiReader, UnknownFieldsAndOpenEnums) {
  testutil::TempDir dir;
  SeiMetadata m;
  m.set_gear_state(static_cast<SeiMetadata::Gear>(7));
  m.set_autopilot_state(SeiMetadata::TACC);
  // Field 99 (varint 5) is unknown to the schema and must not fail the parse.
  std::string payload = m.SerializeAsString() + std::string("\x98\x06\x05", 3);
  std::string unit = std::string("\x06\x05\x00\x69", 4) + testutil::add_emulation_prevention(payload) + "\x80";
  auto got = read_bytes(dir, box("mdat", nal(unit)) + box("moov", ""));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].gear_state(), 7);
  EXPECT_EQ(got[0].autopilot_state(), SeiMetadata::TACC);
  EXPECT_EQ(sei::sei_csv_text(got).substr(sei::sei_csv_text({}).size()),
            "0,7,0,0.00,0,0,false,false,false,TACC,0,0,0,0,0,0\r\n");
}

TEST(SeiReader, PayloadExtraction) {
  using sei::detail::extract_proto_payload;
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
  };
  EXPECT_EQ(extract_proto_payload(bytes({6, 5, 0, 0x42, 0x42, 0x69, 1, 2, 3, 0x80})), bytes({1, 2, 3}));
  EXPECT_EQ(extract_proto_payload(bytes({6, 5, 0, 0x69, 0x80})), std::string());
  EXPECT_EQ(extract_proto_payload(bytes({6, 5, 0, 0x42, 0x41, 0x69, 1, 0x80})), std::nullopt);
  EXPECT_EQ(extract_proto_payload(bytes({6, 5, 0, 0x69})), std::nullopt);  // 4 bytes: never
  EXPECT_EQ(extract_proto_payload(bytes({6})), std::nullopt);
  EXPECT_EQ(extract_proto_payload(bytes({6, 5, 0, 0x69, 0, 0, 3, 1, 0x80})), bytes({0, 0, 1}));

  using sei::detail::strip_emulation_prevention_bytes;
  struct Case {
    std::string in, out;
  } cases[] = {
      {bytes({0, 0, 3, 1}), bytes({0, 0, 1})},
      {bytes({0, 0, 3, 3}), bytes({0, 0, 3})},
      {bytes({0, 3, 0}), bytes({0, 3, 0})},
      {bytes({0, 0, 0, 3, 0}), bytes({0, 0, 0, 0})},
      {bytes({0, 0, 3, 0, 0, 3}), bytes({0, 0, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_emulation_prevention_bytes(c.in), c.out);
}

// The seeking reader against the plain reading on randomly damaged clips.
TEST(SeiReader, MatchesPlainReadingOnDamagedClips) {
  testutil::TempDir dir;
  std::mt19937 rng(1234);
  const auto frames = testutil::drive_frames(40);
  const std::string good = testutil::clip_bytes(frames, {.video_bytes_per_frame = 60});
  int with_messages = 0;
  for (int round = 0; round < 400; ++round) {
    std::string clip = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % clip.size();
      switch (rng() % 3) {
        case 0: clip[at] = static_cast<char>(rng()); break;
        case 1: clip.resize(at); break;
        default: clip.erase(at, 1 + rng() % 8); break;
      }
      if (clip.empty()) break;
    }
    // Keep the chain intact often enough to exercise the NAL walk: re-append a moov box.
    if (round % 2 == 0) clip += box("moov", "");
    const auto got = serialized(read_bytes(dir, clip));
    const auto expected = reference_read(clip);
    EXPECT_EQ(got, expected) << "round " << round;
    with_messages += !got.empty();
    // The same clip read whole, as from a cold drive: the same messages whatever the block size,
    // with every byte seen once, in order.
    const size_t block = std::array<size_t, 4>{3, 7, 64, 4096}[round % 4];
    const Sequential seq = read_sequentially(dir / "clip.mp4", block);
    EXPECT_EQ(seq.messages, expected) << "round " << round << ", blocks of " << block;
    if (!seq.seen.empty()) {
      EXPECT_EQ(seq.seen, clip) << "round " << round;
    }
    EXPECT_EQ(read_sequentially(dir / "clip.mp4", block, false).messages, expected) << "round " << round;
  }
  // Both outcomes must be common, or the comparison proves little.
  EXPECT_GT(with_messages, 50);
  EXPECT_LT(with_messages, 350);
}

// Where the clip lies decides how it is read: from the drive, once, front to back (small reads
// would each wait on the drive); from memory, only its metadata.
TEST(SeiReader, ReadPatternFollowsThePageCache) {
  testutil::TempDir dir;
  const std::string path = dir / "clip.mp4";
  const auto frames = testutil::drive_frames(600);
  testutil::write_clip(path, frames, {.video_bytes_per_frame = 4000});
  const std::string bytes = testutil::read_file(path);
  auto cold = [&] {
    ASSERT_TRUE(testutil::drop_from_page_cache(path));
    if (testutil::clip_in_memory(path)) GTEST_SKIP() << "this file system keeps the clip in memory";
  };

  cold();
  if (IsSkipped() || HasFatalFailure()) return;
  unsigned long long before = read_so_far();
  EXPECT_EQ(serialized(sei::extract_sei_messages(path)), serialized(frames));
  const auto cold_read = read_so_far() - before;
  EXPECT_GE(cold_read, bytes.size() * 9 / 10);
  EXPECT_LE(cold_read, bytes.size() * 11 / 10) << "each byte is read once";

  before = read_so_far();  // now in memory
  EXPECT_EQ(serialized(sei::extract_sei_messages(path)), serialized(frames));
  EXPECT_LT((read_so_far() - before) * 10, bytes.size()) << "one small read per frame";

  // A caller that hashes gets every byte from the same pass, or nothing when the clip is in memory.
  std::string seen;
  auto sink = [&seen](std::string_view block) { seen += block; };
  const sei::ClipRead warm = sei::read_clip(path, sink);
  EXPECT_FALSE(warm.whole_file);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(warm.messages.size(), frames.size());
  cold();
  const sei::ClipRead whole = sei::read_clip(path, sink);
  EXPECT_TRUE(whole.whole_file);
  EXPECT_EQ(seen, bytes);
  EXPECT_EQ(serialized(whole.messages), serialized(frames));

  // A sink that fails ends the read like a read error: no messages.
  cold();
  const sei::ClipRead failed = sei::read_clip(path, [](std::string_view) { throw std::runtime_error("disk full"); });
  EXPECT_TRUE(failed.messages.empty());
  EXPECT_FALSE(failed.whole_file);
}
