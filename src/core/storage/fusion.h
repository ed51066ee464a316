// Fuses the per-camera SEI CSVs of one recorded minute into one fused SEI CSV: a single timeline
// of per-frame rows, the cameras aligned by identical GPS coordinate texts (all cameras share one
// receiver; their frame counters drift). The columns are the SEI CSV's own (sei::csv_columns()),
// read from each camera file by name. Pure functions: no state, no files; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::storage::fusion {

// One camera's input: its label (the camera part of the clip name) and its SEI CSV bytes.
struct FusionInput {
  std::string camera;
  std::string sei_data;
};

// The fused file's bytes and their SHA-256 in lowercase hexadecimal.
struct FusedSei {
  std::string bytes;
  std::string digest;
};

// The most rows of another camera searched for one base row.
inline constexpr size_t SYNC_WINDOW = 60;

// The fused file's header: the SEI CSV's columns, then "source", "source_seq" and "matched".
const std::vector<std::string>& field_names();

// Fuses the cameras in input order (order decides ties, fills and the `matched` text).
// Throws core::ValueError "sei_inputs is empty" for no inputs and core::UnicodeDecodeError for
// data that is not UTF-8; nothing is returned then.
FusedSei fuse_sei_files(const std::vector<FusionInput>& sei_inputs);

// Steps of the fusion, exposed for tests.
namespace detail {

// A camera's data row: its cells of the SEI CSV's columns in column order (absent columns empty).
// An output row has the same cells followed by source, source_seq and matched.
using Row = std::vector<std::string>;
// For each base row, the index of the matching row of the other camera, or kUnmatched.
using SyncMap = std::vector<std::ptrdiff_t>;
inline constexpr std::ptrdiff_t kUnmatched = -1;

// A camera's rows (all of them, or its leading or trailing ones) and its label.
struct LabeledRows {
  std::span<const Row> rows;
  std::string label;
};

// The rows of one camera's SEI CSV. Throws core::UnicodeDecodeError when it is not UTF-8.
std::vector<Row> parse_rows(std::string_view sei_data);

SyncMap sync_to_base(std::span<const Row> base_rows, std::span<const Row> other_rows, size_t window);
std::vector<Row> merge_boundary_rows(const std::vector<LabeledRows>& labeled_row_lists);
Row coalesce(const std::vector<const Row*>& rows, const std::vector<std::string_view>& source_labels);

}  // namespace detail
}  // namespace core::storage::fusion
