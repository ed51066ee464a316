#include "core/storage/fusion.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/csv.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/numfmt.h"
#include "core/text.h"

namespace core::storage::fusion {

const std::array<Field, kFieldCount> FIELDS = {{
    {"version", "integer", 0},
    {"gear_state", "text", 0},
    {"frame_seq_no", "integer", 0},
    {"vehicle_speed_mps", "floating point", 2},
    {"accelerator_pedal_position", "floating point", 2},
    {"steering_wheel_angle", "floating point", 2},
    {"blinker_on_left", "boolean", 0},
    {"blinker_on_right", "boolean", 0},
    {"brake_applied", "boolean", 0},
    {"autopilot_state", "text", 0},
    {"latitude_deg", "floating point", -1},
    {"longitude_deg", "floating point", -1},
    {"heading_deg", "floating point", -1},
    {"linear_acceleration_mps2_x", "floating point", 2},
    {"linear_acceleration_mps2_y", "floating point", 2},
    {"linear_acceleration_mps2_z", "floating point", 2},
}};

const std::array<std::string_view, kFieldCount + 3> FIELD_NAMES = {
    "version",         "gear_state",      "frame_seq_no",  "vehicle_speed_mps",
    "accelerator_pedal_position",         "steering_wheel_angle",
    "blinker_on_left", "blinker_on_right", "brake_applied", "autopilot_state",
    "latitude_deg",    "longitude_deg",   "heading_deg",   "linear_acceleration_mps2_x",
    "linear_acceleration_mps2_y",         "linear_acceleration_mps2_z",
    "source",          "source_seq",      "matched",
};

namespace {

constexpr size_t kSeqColumn = 2;  // frame_seq_no
constexpr size_t kLatColumn = 10;
constexpr size_t kLonColumn = 11;
constexpr size_t kSourceColumn = kFieldCount;
constexpr size_t kSourceSeqColumn = kFieldCount + 1;
constexpr size_t kMatchedColumn = kFieldCount + 2;
constexpr std::string_view kPreferredBase = "front";

using detail::OutRow;
using detail::Row;
using detail::SyncMap;

struct Zones {
  std::span<const Row> leading;
  std::span<const Row> trailing;
};

// A camera's rows before its first match and after its last; with no match all are leading.
Zones split_zones(std::span<const Row> rows, const SyncMap& map) {
  std::ptrdiff_t first = detail::kUnmatched, last = detail::kUnmatched;
  for (std::ptrdiff_t j : map) {
    if (j == detail::kUnmatched) continue;
    if (first == detail::kUnmatched) first = j;
    last = j;  // matches rise with the base index
  }
  if (first == detail::kUnmatched) return {rows, {}};
  return {rows.first(static_cast<size_t>(first)), rows.subspan(static_cast<size_t>(last) + 1)};
}

// Index of the input whose rows set the timeline: the most rows, "front" first among ties.
size_t choose_base(const std::vector<std::vector<Row>>& cameras, const std::vector<FusionInput>& inputs) {
  size_t most = 0;
  for (const auto& rows : cameras) most = std::max(most, rows.size());
  std::optional<size_t> first_with_most;
  for (size_t i = 0; i < cameras.size(); ++i) {
    if (cameras[i].size() != most) continue;
    if (inputs[i].camera == kPreferredBase) return i;
    if (!first_with_most) first_with_most = i;
  }
  return *first_with_most;
}

}  // namespace

namespace detail {

std::vector<Row> parse_rows(std::string_view sei_data) {
  text::check_utf8(sei_data);
  std::vector<std::vector<std::string>> records = csv::parse(sei_data);
  std::vector<Row> rows;
  if (records.empty()) return rows;
  // Where each field's cell sits in this camera's records; a later duplicate name wins.
  std::array<std::ptrdiff_t, kFieldCount> column;
  column.fill(-1);
  const auto& header = records.front();
  for (size_t c = 0; c < header.size(); ++c)
    for (size_t f = 0; f < kFieldCount; ++f)
      if (header[c] == FIELDS[f].name) column[f] = static_cast<std::ptrdiff_t>(c);
  rows.reserve(records.size() - 1);
  for (size_t r = 1; r < records.size(); ++r) {
    auto& record = records[r];
    if (record.empty()) continue;  // a blank line
    Row row;
    for (size_t f = 0; f < kFieldCount; ++f) {
      const std::ptrdiff_t c = column[f];
      if (c >= 0 && static_cast<size_t>(c) < record.size()) row[f] = std::move(record[static_cast<size_t>(c)]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

SyncMap sync_to_base(std::span<const Row> base_rows, std::span<const Row> other_rows, size_t window) {
  SyncMap map(base_rows.size(), kUnmatched);
  size_t pointer = 0;
  for (size_t b = 0; b < base_rows.size(); ++b) {
    const std::string& lat = base_rows[b][kLatColumn];
    const std::string& lon = base_rows[b][kLonColumn];
    if (lat.empty() || lon.empty()) continue;
    const size_t end = std::min(pointer + std::min(window, other_rows.size()), other_rows.size());
    for (size_t j = pointer; j < end; ++j) {
      // Exact text identity: "37.5" and "37.50", "0" and "-0" are different positions.
      if (other_rows[j][kLatColumn] == lat && other_rows[j][kLonColumn] == lon) {
        map[b] = static_cast<std::ptrdiff_t>(j);
        pointer = j + 1;
        break;
      }
    }
  }
  return map;
}

const std::string& round_field(std::string_view field_type, int field_rounding, const std::string& field_value) {
  // Values pass through untouched: the ingest service reads each camera's own texts.
  return field_value;
}

OutRow coalesce(const std::vector<const Row*>& rows, const std::vector<std::string>& source_labels) {
  OutRow out;
  out[kSourceColumn] = source_labels.empty() ? std::string() : source_labels.front();
  for (size_t k = 0; k < rows.size(); ++k) {
    const std::string& seq = (*rows[k])[kSeqColumn];
    if (!seq.empty()) {
      out[kSourceColumn] = source_labels[k];
      out[kSourceSeqColumn] = seq;
      break;
    }
  }
  for (size_t f = 0; f < kFieldCount; ++f) {
    for (const Row* row : rows) {
      const std::string& cell = (*row)[f];
      if (cell.empty()) continue;
      out[f] = round_field(FIELDS[f].type, FIELDS[f].rounding, cell);
      break;
    }
  }
  for (size_t k = 0; k < source_labels.size(); ++k) {
    if (k) out[kMatchedColumn] += '|';
    out[kMatchedColumn] += source_labels[k];
  }
  return out;
}

std::vector<OutRow> merge_boundary_rows(const std::vector<BoundaryList>& labeled_row_lists) {
  std::vector<const BoundaryList*> lists;
  for (const auto& list : labeled_row_lists)
    if (!list.rows.empty()) lists.push_back(&list);
  if (lists.empty()) return {};
  size_t sub = 0;
  for (size_t i = 1; i < lists.size(); ++i)
    if (lists[i]->rows.size() > lists[sub]->rows.size()) sub = i;
  const BoundaryList& base = *lists[sub];

  std::vector<std::pair<const BoundaryList*, SyncMap>> others;
  for (size_t i = 0; i < lists.size(); ++i)
    if (i != sub) others.emplace_back(lists[i], sync_to_base(base.rows, lists[i]->rows, SYNC_WINDOW));

  std::vector<OutRow> out;
  out.reserve(base.rows.size());
  std::vector<const Row*> candidates;
  std::vector<std::string> labels;
  for (size_t b = 0; b < base.rows.size(); ++b) {
    candidates.assign(1, &base.rows[b]);
    labels.assign(1, base.label);
    for (const auto& [list, map] : others) {
      if (map[b] == kUnmatched) continue;
      candidates.push_back(&list->rows[static_cast<size_t>(map[b])]);
      labels.push_back(list->label);
    }
    out.push_back(coalesce(candidates, labels));
  }
  return out;
}

}  // namespace detail

FusedSei fuse_sei_files(const std::vector<FusionInput>& sei_inputs) {
  if (sei_inputs.empty()) throw ValueError("sei_inputs is empty");
  std::vector<std::vector<Row>> cameras;
  cameras.reserve(sei_inputs.size());
  for (const auto& input : sei_inputs) cameras.push_back(detail::parse_rows(input.sei_data));

  const size_t base = choose_base(cameras, sei_inputs);
  const std::vector<Row>& base_rows = cameras[base];

  struct Other {
    size_t input;
    SyncMap map;
  };
  std::vector<Other> others;
  std::vector<detail::BoundaryList> leading, trailing;
  for (size_t i = 0; i < cameras.size(); ++i) {
    if (i == base) continue;  // by position: a second "front" is just another camera
    SyncMap map = detail::sync_to_base(base_rows, cameras[i], SYNC_WINDOW);
    Zones zones = split_zones(cameras[i], map);
    leading.push_back({zones.leading, sei_inputs[i].camera});
    trailing.push_back({zones.trailing, sei_inputs[i].camera});
    others.push_back({i, std::move(map)});
  }

  std::vector<OutRow> rows = detail::merge_boundary_rows(leading);
  std::vector<const Row*> candidates;
  std::vector<std::string> labels;
  for (size_t b = 0; b < base_rows.size(); ++b) {
    candidates.assign(1, &base_rows[b]);
    labels.assign(1, sei_inputs[base].camera);
    for (const Other& other : others) {
      const std::ptrdiff_t j = other.map[b];
      if (j == detail::kUnmatched) continue;
      candidates.push_back(&cameras[other.input][static_cast<size_t>(j)]);
      labels.push_back(sei_inputs[other.input].camera);
    }
    rows.push_back(detail::coalesce(candidates, labels));
  }
  for (OutRow& row : detail::merge_boundary_rows(trailing)) rows.push_back(std::move(row));

  std::string out;
  out.reserve(256 + rows.size() * 200);
  std::vector<std::string> cells(FIELD_NAMES.begin(), FIELD_NAMES.end());
  csv::append_record(out, cells);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i][kSeqColumn] = numfmt::integer(static_cast<std::uint64_t>(i));
    for (size_t c = 0; c < cells.size(); ++c) cells[c] = std::move(rows[i][c]);
    csv::append_record(out, cells);
  }
  std::string digest = digest::sha256_hex(out);
  return {std::move(out), std::move(digest)};
}

}  // namespace core::storage::fusion
