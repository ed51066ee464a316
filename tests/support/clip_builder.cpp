/*
 * Builds small MP4-like clips for tests, optionally damaged: an mdat box of length-prefixed SEI
 * units, each followed by a dummy slice, and a filler moov box. Frame metadata goes through
 * sei_unit, then emit_payload, which hands the pieces to a sink that counts, appends or writes
 * them. The mdat size comes before its data, so the payload is generated twice, and both passes
 * must yield the same bytes.
 */
#include "support/clip_builder.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "core/storage/sei.h"
#include "core/text.h"

namespace testutil {
namespace {

// Box header: size (4 bytes, big-endian) and type; size 1 means a 64-bit size follows.
void put_be32(std::string& out, std::uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
void put_be64(std::string& out, std::uint64_t v) {
  put_be32(out, v >> 32);
  put_be32(out, v & 0xffffffffu);
}

// `box_size` counts the header too: 8 bytes, or 16 when extended, where the 32-bit field holds 1
// and the real size follows the type.
std::string box_header(const char* type, std::uint64_t box_size, bool extended) {
  std::string h;
  put_be32(h, extended ? 1 : box_size);
  h.append(type, 4);
  if (extended) put_be64(h, box_size);
  return h;
}

std::string with_length(const std::string& unit) {
  std::string out;
  put_be32(out, unit.size());
  return out + unit;
}

// A non-IDR slice unit (NAL type 1) of `n` bytes in all, its data a fixed non-zero pattern.
std::string slice_unit(size_t n) {
  // `n` includes the header byte. The data bytes run from 16 to 215, so no zero occurs and the
  // slice needs no emulation prevention.
  std::string unit(n, '\0');
  if (n == 0) return unit;
  unit[0] = 0x21;
  for (size_t i = 1; i < n; ++i) unit[i] = static_cast<char>(0x10 + (i * 37) % 200);
  return unit;
}

std::string moov_box() {
  std::string body(512, '\x01');
  return box_header("moov", 8 + body.size(), false) + body;
}

// Yields the mdat payload piece by piece (SEI unit then slice, per frame).
template <typename Sink>
void emit_payload(const std::vector<SeiMetadata>& frames, const ClipOptions& o, Sink&& sink) {
  const std::string slice = o.video_bytes_per_frame ? with_length(slice_unit(o.video_bytes_per_frame)) : "";
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string unit = sei_unit(frames[i], o.filler_count);
    if (o.damage == ClipDamage::kBadPayload && i == frames.size() / 2) {
      // A field-1 key with a length-delimited wire type whose length runs past the message end.
      const size_t start = 3 + o.filler_count + 1;
      unit = unit.substr(0, start) + std::string("\x0a\x7f\x01", 3) + "\x80";
    }
    std::string framed = with_length(unit);
    if (o.damage == ClipDamage::kUnitPastEnd && i + 1 == frames.size()) {
      framed[0] = '\xff';  // about 4 GiB more than the file holds
    }
    sink(framed);
    if (!slice.empty()) sink(slice);
  }
}

// Runs the real generator with a counting sink, so the size in the header also covers escapes and
// damaged units.
std::uint64_t payload_size(const std::vector<SeiMetadata>& frames, const ClipOptions& o) {
  std::uint64_t n = 0;
  emit_payload(frames, o, [&](const std::string& piece) { n += piece.size(); });
  return n;
}

}  // namespace

// Puts a 03 before a byte of 0 to 3 that follows two zeros: 00 00 01 becomes 00 00 03 01. The
// count restarts after each insertion, then takes in the current byte, so 00 00 00 00 becomes 00
// 00 03 00 00.
std::string add_emulation_prevention(const std::string& rbsp) {
  std::string out;
  int zeros = 0;
  for (char ch : rbsp) {
    const auto c = static_cast<unsigned char>(ch);
    if (zeros >= 2 && c <= 3) {
      out += '\x03';
      zeros = 0;
    }
    out += ch;
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::string sei_unit(const SeiMetadata& message, size_t filler_count) {
  std::string payload = add_emulation_prevention(message.SerializeAsString());
  std::string unit;
  unit += '\x06';
  unit += '\x05';
  // One size byte covers filler, marker and escaped payload, held at 255 so that a larger sum does
  // not wrap: 3 filler and 100 payload bytes give 104.
  unit += static_cast<char>(std::min<size_t>(payload.size() + filler_count + 1, 255));
  unit.append(filler_count, '\x42');
  unit += '\x69';
  unit += payload;
  unit += '\x80';  // rbsp trailing bits
  return unit;
}

std::string clip_bytes(const std::vector<SeiMetadata>& frames, const ClipOptions& o) {
  std::string out;
  if (o.damage == ClipDamage::kSizeOneBox) {
    out = box_header("mdat", 0, false);
    // The size is big-endian, so this sets it to 1, announcing a 64-bit size. The frames are not
    // used for this kind of damage.
    out[3] = 1;
    out += std::string("\0\0\0\0", 4);  // the 64-bit size is cut off after 4 bytes
    return out;
  }
  if (o.damage == ClipDamage::kZeroSizeBox) out += box_header("free", 0, false);
  const std::uint64_t payload = payload_size(frames, o);
  const size_t header_len = o.extended_mdat_size ? 16 : 8;
  if (o.moov_first) {
    out += moov_box();
    // A box size of 0 means the box runs to the end of the file, which is why mdat has to come
    // last here.
    out += box_header("mdat", 0, o.extended_mdat_size);
  } else {
    out += box_header("mdat", payload + header_len, o.extended_mdat_size);
  }
  emit_payload(frames, o, [&](const std::string& piece) { out += piece; });
  if (!o.moov_first) out += moov_box();
  // With mdat first, this removes the moov box and the last third of the payload: of 900 bytes 600
  // stay, while the header still promises 900.
  if (o.damage == ClipDamage::kCutShort) out.resize(out.size() - moov_box().size() - (payload / 3));
  return out;
}

void write_clip(const std::string& path, const std::vector<SeiMetadata>& frames, const ClipOptions& o) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot create " + path);
  // Damaged and moov-first clips are built whole in memory; the plain layout is streamed piece by
  // piece, so a large clip needs little memory. That branch repeats the layout of clip_bytes and
  // must change with it.
  if (o.damage != ClipDamage::kNone || o.moov_first) {
    const std::string bytes = clip_bytes(frames, o);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  } else {
    const std::uint64_t payload = payload_size(frames, o);
    const std::string header = box_header("mdat", payload + (o.extended_mdat_size ? 16 : 8), o.extended_mdat_size);
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
    emit_payload(frames, o, [&](const std::string& piece) {
      f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    const std::string moov = moov_box();
    f.write(moov.data(), static_cast<std::streamsize>(moov.size()));
  }
  // Buffered data may fail to reach the disk only now, so the flush is what reveals a failed
  // write.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

// The name uses local time, so the same `start` gives different names in different time zones.
std::string clip_file_name(std::time_t start, const std::string& camera) {
  const auto local = core::text::local_time(start).value_or(core::text::LocalTime{});
  return core::text::format_time(local, "%Y-%m-%d_%H-%M-%S") + "-" + camera + ".mp4";
}

std::string write_dashcam_clip(const std::string& folder, std::time_t start, const std::string& camera,
                               const std::vector<SeiMetadata>& frames, const ClipOptions& options) {
  const std::string path = folder + "/" + clip_file_name(start, camera);
  write_clip(path, frames, options);
  return path;
}

std::vector<SeiMetadata> drive_frames(size_t count, const DrivePlan& plan) {
  std::vector<SeiMetadata> frames(count);
  for (size_t i = 0; i < count; ++i) {
    SeiMetadata& m = frames[i];
    // Integer division holds a position for `gps_period` frames: with 3, frames 0 to 2 sit at the
    // start and 3 to 5 one step on. A period of 0 counts as 1.
    const double step = static_cast<double>(i / (plan.gps_period ? plan.gps_period : 1)) * plan.step_deg;
    m.set_version(1);
    m.set_gear_state(SeiMetadata::GEAR_DRIVE);
    m.set_frame_seq_no(plan.first_seq + i);
    m.set_vehicle_speed_mps(plan.speed_mps);
    m.set_accelerator_pedal_position(0.25f);
    m.set_steering_wheel_angle(-3.5f);
    m.set_autopilot_state(SeiMetadata::TACC);
    m.set_latitude_deg(plan.lat + step);
    m.set_longitude_deg(plan.lon + step);
    m.set_heading_deg(271.5);
    m.set_linear_acceleration_mps2_x(0.12);
    m.set_linear_acceleration_mps2_y(-0.03);
    m.set_linear_acceleration_mps2_z(9.81);
  }
  return frames;
}

// Probes the first byte only, with reads limited to memory, so true says nothing about the rest of
// the file. A file that can't be opened also gives false.
bool clip_in_memory(const std::string& path) {
  core::storage::sei::detail::ClipFile file;
  if (!file.open(path)) return false;
  file.set_memory_only(true);
  try {
    char byte;
    file.read_at(0, 1, &byte);
    return true;
  } catch (const core::storage::sei::detail::NotInMemory&) {
    return false;
  }
}

}  // namespace testutil
