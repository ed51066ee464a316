// Fuses the per-camera SEI CSVs of one recorded minute into one fused SEI CSV: a single timeline
// of per-frame rows, the cameras aligned by identical GPS coordinate texts (all cameras share one
// receiver; their frame counters drift). Pure functions: no state, no files; any thread.
#pragma once

#include <array>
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

// One metadata column: its name and the type and rounding handed to the value hook (which,
// by design, changes nothing).
struct Field {
  std::string_view name;
  std::string_view type;
  int rounding;
};
inline constexpr size_t kFieldCount = 16;
extern const std::array<Field, kFieldCount> FIELDS;
// The 16 field names, then "source", "source_seq" and "matched".
extern const std::array<std::string_view, kFieldCount + 3> FIELD_NAMES;
// The most rows of another camera searched for one base row.
inline constexpr size_t SYNC_WINDOW = 60;

// Fuses the cameras in input order (order decides ties, fills and the `matched` text).
// Throws core::ValueError "sei_inputs is empty" for no inputs and core::UnicodeDecodeError for
// data that is not UTF-8; nothing is returned then.
FusedSei fuse_sei_files(const std::vector<FusionInput>& sei_inputs);

// Steps of the fusion, exposed for tests.
namespace detail {

// A camera's data row: its cells of the FIELDS columns in FIELDS order (absent columns empty).
using Row = std::array<std::string, kFieldCount>;
// An output row: the 16 columns, then source, source_seq, matched.
using OutRow = std::array<std::string, kFieldCount + 3>;
// For each base row, the index of the matching row of the other camera, or kUnmatched.
using SyncMap = std::vector<std::ptrdiff_t>;
inline constexpr std::ptrdiff_t kUnmatched = -1;

// A camera's leading (or trailing) rows and its label.
struct BoundaryList {
  std::span<const Row> rows;
  std::string label;
};

// The rows of one camera's SEI CSV. Throws core::UnicodeDecodeError when it is not UTF-8.
std::vector<Row> parse_rows(std::string_view sei_data);

SyncMap sync_to_base(std::span<const Row> base_rows, std::span<const Row> other_rows, size_t window);
std::vector<OutRow> merge_boundary_rows(const std::vector<BoundaryList>& labeled_row_lists);
OutRow coalesce(const std::vector<const Row*>& rows, const std::vector<std::string>& source_labels);
const std::string& round_field(std::string_view field_type, int field_rounding, const std::string& field_value);

}  // namespace detail
}  // namespace core::storage::fusion
