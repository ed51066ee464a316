#include "core/storage/fusion.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/csv.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/numfmt.h"
#include "core/storage/sei.h"
#include "core/text.h"

namespace core::storage::fusion {
namespace {

using detail::LabeledRows;
using detail::Row;
using detail::SyncMap;

constexpr std::string_view kPreferredBase = "front";

// Where the columns the fusion itself reads sit, found by name in the SEI CSV's columns; the
// three provenance columns follow the schema's.
struct Layout {
  size_t fields = sei::csv_columns().size();
  size_t seq = sei::csv_column("frame_seq_no");
  size_t lat = sei::csv_column("latitude_deg");
  size_t lon = sei::csv_column("longitude_deg");
  size_t source = fields;
  size_t source_seq = fields + 1;
  size_t matched = fields + 2;
};

const Layout& layout() {
  static const Layout l;
  return l;
}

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

// Rows of another camera (or boundary list) and where each base row found its match there.
struct Synced {
  const LabeledRows* other;
  SyncMap map;
};

// Appends one row per base row: the base row first, then the matched row of each other list in
// order, coalesced. Both the main timeline and the boundary sections are built by this.
void merge_onto(const LabeledRows& base, const std::vector<Synced>& others, std::vector<Row>& out) {
  std::vector<const Row*> candidates;
  std::vector<std::string_view> labels;
  for (size_t b = 0; b < base.rows.size(); ++b) {
    candidates.assign(1, &base.rows[b]);
    labels.assign(1, base.label);
    for (const Synced& s : others) {
      const std::ptrdiff_t j = s.map[b];
      if (j == detail::kUnmatched) continue;
      candidates.push_back(&s.other->rows[static_cast<size_t>(j)]);
      labels.push_back(s.other->label);
    }
    out.push_back(detail::coalesce(candidates, labels));
  }
}

}  // namespace

const std::vector<std::string>& field_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const sei::CsvColumn& c : sei::csv_columns()) out.emplace_back(c.name);
    for (const char* extra : {"source", "source_seq", "matched"}) out.emplace_back(extra);
    return out;
  }();
  return names;
}

namespace detail {

std::vector<Row> parse_rows(std::string_view sei_data) {
  text::check_utf8(sei_data);
  std::vector<std::vector<std::string>> records = csv::parse(sei_data);
  std::vector<Row> rows;
  if (records.empty()) return rows;
  // Where each column's cell sits in this camera's records; a later duplicate name wins, and a
  // name outside the schema is read but not carried.
  const auto columns = sei::csv_columns();
  std::vector<std::ptrdiff_t> cell_of(columns.size(), -1);
  const auto& header = records.front();
  for (size_t c = 0; c < header.size(); ++c)
    for (size_t f = 0; f < columns.size(); ++f)
      if (header[c] == columns[f].name) cell_of[f] = static_cast<std::ptrdiff_t>(c);
  rows.reserve(records.size() - 1);
  // A file in the SEI CSV's own column order, as the writer makes them: each record is its row.
  bool own_order = header.size() == columns.size();
  for (size_t f = 0; own_order && f < columns.size(); ++f) own_order = cell_of[f] == static_cast<std::ptrdiff_t>(f);
  for (size_t r = 1; r < records.size(); ++r) {
    auto& record = records[r];
    if (record.empty()) continue;  // a blank line
    if (own_order) {
      record.resize(columns.size());
      rows.push_back(std::move(record));
      continue;
    }
    Row& row = rows.emplace_back(columns.size());
    for (size_t f = 0; f < columns.size(); ++f) {
      const std::ptrdiff_t c = cell_of[f];
      if (c >= 0 && static_cast<size_t>(c) < record.size()) row[f] = std::move(record[static_cast<size_t>(c)]);
    }
  }
  return rows;
}

SyncMap sync_to_base(std::span<const Row> base_rows, std::span<const Row> other_rows, size_t window) {
  const Layout& l = layout();
  SyncMap map(base_rows.size(), kUnmatched);
  size_t pointer = 0;
  for (size_t b = 0; b < base_rows.size(); ++b) {
    const std::string& lat = base_rows[b][l.lat];
    const std::string& lon = base_rows[b][l.lon];
    if (lat.empty() || lon.empty()) continue;
    const size_t end = std::min(pointer + std::min(window, other_rows.size()), other_rows.size());
    for (size_t j = pointer; j < end; ++j) {
      // Exact text identity: "37.5" and "37.50", "0" and "-0" are different positions.
      if (other_rows[j][l.lat] == lat && other_rows[j][l.lon] == lon) {
        map[b] = static_cast<std::ptrdiff_t>(j);
        pointer = j + 1;
        break;
      }
    }
  }
  return map;
}

Row coalesce(const std::vector<const Row*>& rows, const std::vector<std::string_view>& source_labels) {
  // Cells pass through as written: the ingest service reads each camera's own texts.
  const Layout& l = layout();
  Row out(l.fields + 3);
  if (!source_labels.empty()) out[l.source] = source_labels.front();
  for (size_t k = 0; k < rows.size(); ++k) {
    const std::string& seq = (*rows[k])[l.seq];
    if (!seq.empty()) {
      out[l.source] = source_labels[k];
      out[l.source_seq] = seq;
      break;
    }
  }
  for (size_t f = 0; f < l.fields; ++f) {
    for (const Row* row : rows) {
      const std::string& cell = (*row)[f];
      if (cell.empty()) continue;
      out[f] = cell;
      break;
    }
  }
  for (size_t k = 0; k < source_labels.size(); ++k) {
    if (k) out[l.matched] += '|';
    out[l.matched] += source_labels[k];
  }
  return out;
}

std::vector<Row> merge_boundary_rows(const std::vector<LabeledRows>& labeled_row_lists) {
  std::vector<const LabeledRows*> lists;
  for (const auto& list : labeled_row_lists)
    if (!list.rows.empty()) lists.push_back(&list);
  if (lists.empty()) return {};
  size_t sub = 0;
  for (size_t i = 1; i < lists.size(); ++i)
    if (lists[i]->rows.size() > lists[sub]->rows.size()) sub = i;
  const LabeledRows& base = *lists[sub];
  std::vector<Synced> others;
  for (size_t i = 0; i < lists.size(); ++i)
    if (i != sub) others.push_back({lists[i], sync_to_base(base.rows, lists[i]->rows, SYNC_WINDOW)});
  std::vector<Row> out;
  out.reserve(base.rows.size());
  merge_onto(base, others, out);
  return out;
}

}  // namespace detail

FusedSei fuse_sei_files(const std::vector<FusionInput>& sei_inputs) {
  if (sei_inputs.empty()) throw ValueError("sei_inputs is empty");
  std::vector<std::vector<Row>> cameras;
  cameras.reserve(sei_inputs.size());
  for (const auto& input : sei_inputs) cameras.push_back(detail::parse_rows(input.sei_data));
  std::vector<LabeledRows> labeled;
  for (size_t i = 0; i < cameras.size(); ++i) labeled.push_back({cameras[i], sei_inputs[i].camera});

  const size_t base = choose_base(cameras, sei_inputs);
  std::vector<Synced> others;
  std::vector<LabeledRows> leading, trailing;
  for (size_t i = 0; i < cameras.size(); ++i) {
    if (i == base) continue;  // by position: a second "front" is just another camera
    SyncMap map = detail::sync_to_base(cameras[base], cameras[i], SYNC_WINDOW);
    const Zones zones = split_zones(cameras[i], map);
    leading.push_back({zones.leading, labeled[i].label});
    trailing.push_back({zones.trailing, labeled[i].label});
    others.push_back({&labeled[i], std::move(map)});
  }

  std::vector<Row> rows = detail::merge_boundary_rows(leading);
  merge_onto(labeled[base], others, rows);
  for (Row& row : detail::merge_boundary_rows(trailing)) rows.push_back(std::move(row));

  const size_t seq = layout().seq;
  std::string out;
  out.reserve(256 + rows.size() * 200);
  csv::append_record(out, field_names());
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i][seq] = numfmt::integer(static_cast<std::uint64_t>(i));
    csv::append_record(out, rows[i]);
  }
  std::string digest = digest::sha256_hex(out);
  return {std::move(out), std::move(digest)};
}

}  // namespace core::storage::fusion
