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
constexpr std::string_view kTwoDecimalField = "vehicle_speed_mps";
constexpr int kSignificantDigits = 16;
// Enum numbers whose names are looked up in a table rather than the descriptor.
constexpr int kEnumTable = 64;

// How one column's values become text, worked out once from its field descriptor so that a
// record costs no descriptor lookups.
struct ColumnText {
  const FieldDescriptor* field;
  FieldDescriptor::CppType type;
  bool two_decimals;
  // The CSV form never needs quotes for numbers, truth values or enum names.
  bool needs_quoting_check;
  std::vector<std::string> enum_names;  // by number, for 0 .. kEnumTable - 1; empty: no name
};

const std::vector<ColumnText>& column_texts() {
  static const std::vector<ColumnText> texts = [] {
    std::vector<ColumnText> out;
    for (const CsvColumn& c : csv_columns()) {
      ColumnText t{c.field, c.field->cpp_type(), c.name == kTwoDecimalField,
                   c.field->is_repeated() || c.field->cpp_type() == FieldDescriptor::CPPTYPE_STRING, {}};
      if (const auto* e = c.field->enum_type()) {
        for (int n = 0; n < kEnumTable; ++n) {
          const auto* value = e->FindValueByNumber(n);
          t.enum_names.push_back(value ? value->name() : std::string());
        }
      }
      out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}

const ColumnText& column_text(const FieldDescriptor* field) {
  for (const ColumnText& t : column_texts())
    if (t.field == field) return t;
  throw std::logic_error("not a field of SeiMetadata: " + std::string(field->name()));
}

void append_float(std::string& out, const ColumnText& c, double value) {
  if (c.two_decimals)
    numfmt::append_fixed(out, value, 2);
  else
    numfmt::append_general(out, value, kSignificantDigits);
}

void append_enum(std::string& out, const ColumnText& c, int number) {
  if (number >= 0 && number < kEnumTable && !c.enum_names[static_cast<size_t>(number)].empty()) {
    out += c.enum_names[static_cast<size_t>(number)];
    return;
  }
  // Enums are open: a number the schema does not list is written as its digits.
  if (const auto* value = c.field->enum_type()->FindValueByNumber(number)) {
    out += value->name();
    return;
  }
  numfmt::append_integer(out, static_cast<std::int64_t>(number));
}

// Appends the text of one value; `index` picks an element of a repeated field, -1 means singular.
void append_scalar(std::string& out, const Message& m, const Reflection* r, const ColumnText& c, int index) {
  const FieldDescriptor* f = c.field;
  const bool rep = index >= 0;
  switch (c.type) {
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return append_float(out, c, static_cast<double>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return append_float(out, c, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      return append_enum(out, c, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_INT32:
      return numfmt::append_integer(out, static_cast<std::int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
    case FieldDescriptor::CPPTYPE_INT64:
      return numfmt::append_integer(out, static_cast<std::int64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
    case FieldDescriptor::CPPTYPE_UINT32:
      return numfmt::append_integer(out, static_cast<std::uint64_t>(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)));
    case FieldDescriptor::CPPTYPE_UINT64:
      return numfmt::append_integer(out, static_cast<std::uint64_t>(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)));
    case FieldDescriptor::CPPTYPE_STRING:
      out += rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return;
  }
}

// The text of one field's value: repeated values joined by ";".
void append_field(std::string& out, const Message& m, const Reflection* r, const ColumnText& c) {
  if (!c.field->is_repeated()) return append_scalar(out, m, r, c, -1);
  const int n = r->FieldSize(m, c.field);
  for (int i = 0; i < n; ++i) {
    if (i) out += ';';
    append_scalar(out, m, r, c, i);
  }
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
  std::string out;
  append_field(out, message, message.GetReflection(), column_text(field));
  return out;
}

}  // namespace detail

std::string sei_csv_text(const std::vector<SeiMetadata>& messages) {
  const auto& columns = column_texts();
  std::string out;
  out.reserve(256 + messages.size() * 200);  // a record of varied numbers is about 190 bytes
  std::vector<std::string> header;
  for (const CsvColumn& c : csv_columns()) header.emplace_back(c.name);
  csv::append_record(out, header);
  std::string cell;
  // One message type: its reflection is looked up once, not per value.
  const Reflection* reflection = SeiMetadata::GetReflection();
  for (const SeiMetadata& message : messages) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      const ColumnText& c = columns[i];
      if (!c.needs_quoting_check) {
        append_field(out, message, reflection, c);
        continue;
      }
      cell.clear();
      append_field(cell, message, reflection, c);
      csv::append_cell(out, cell);
    }
    out += "\r\n";
  }
  return out;
}

void write_sei_csv(const std::vector<SeiMetadata>& messages, const std::string& csv_path) {
  fsutil::write_file_atomic(csv_path, sei_csv_text(messages));
}

}  // namespace core::storage::sei
