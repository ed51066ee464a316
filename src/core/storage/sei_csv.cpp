// The SEI CSV: one column per schema field in declaration order, one CR LF record per frame.
// Value texts follow the maker's own device CSV to the character (see numfmt for the forms).
#include <stdexcept>
#include <string>
#include <vector>

#include "core/csv.h"
#include "core/fsutil.h"
#include "core/numfmt.h"
#include "core/storage/sei.h"

namespace core::storage::sei {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The speed column is the one float written with two decimals; every other float or double
// uses sixteen significant digits.
constexpr const char* kTwoDecimalField = "vehicle_speed_mps";
constexpr int kSignificantDigits = 16;

std::string float_text(const FieldDescriptor* field, double value) {
  if (field->name() == kTwoDecimalField) return numfmt::fixed(value, 2);
  return numfmt::general(value, kSignificantDigits);
}

std::string enum_text(const FieldDescriptor* field, int number) {
  // Enums are open: a number the schema does not list is written as its digits.
  if (const auto* value = field->enum_type()->FindValueByNumber(number)) return value->name();
  return numfmt::integer(static_cast<std::int64_t>(number));
}

// The text of one value; `index` picks an element of a repeated field, -1 means singular.
std::string scalar_text(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_FLOAT:
      return float_text(f, static_cast<double>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return float_text(f, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      return enum_text(f, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_INT32:
      return numfmt::integer(static_cast<std::int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
    case FieldDescriptor::CPPTYPE_INT64:
      return numfmt::integer(static_cast<std::int64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
    case FieldDescriptor::CPPTYPE_UINT32:
      return numfmt::integer(static_cast<std::uint64_t>(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)));
    case FieldDescriptor::CPPTYPE_UINT64:
      return numfmt::integer(static_cast<std::uint64_t>(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)));
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return "";
  }
  return "";
}

}  // namespace

std::span<const CsvColumn> csv_columns() {
  static const std::vector<CsvColumn> columns = [] {
    std::vector<CsvColumn> out;
    const auto* descriptor = SeiMetadata::descriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      out.push_back({field, field->name()});
    }
    return out;
  }();
  return columns;
}

size_t csv_column(std::string_view name) {
  const auto columns = csv_columns();
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == name) return i;
  throw std::logic_error("SeiMetadata has no field " + std::string(name));
}

namespace detail {

std::string format_field_value(const Message& message, const FieldDescriptor* field) {
  if (!field->is_repeated()) return scalar_text(message, field, -1);
  std::string out;
  const int n = message.GetReflection()->FieldSize(message, field);
  for (int i = 0; i < n; ++i) {
    if (i) out += ';';
    out += scalar_text(message, field, i);
  }
  return out;
}

}  // namespace detail

std::string sei_csv_text(const std::vector<SeiMetadata>& messages) {
  const auto columns = csv_columns();
  std::vector<std::string> cells;
  std::string out;
  out.reserve(64 + messages.size() * 160);
  for (const CsvColumn& c : columns) cells.emplace_back(c.name);
  csv::append_record(out, cells);
  for (const SeiMetadata& message : messages) {
    for (size_t i = 0; i < columns.size(); ++i) cells[i] = detail::format_field_value(message, columns[i].field);
    csv::append_record(out, cells);
  }
  return out;
}

void write_sei_csv(const std::vector<SeiMetadata>& messages, const std::string& csv_path) {
  fsutil::write_file_atomic(csv_path, sei_csv_text(messages));
}

}  // namespace core::storage::sei
