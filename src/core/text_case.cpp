// Case mapping through ICU's root locale, so results never depend on the process locale.
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "core/text.h"

namespace core::text {
namespace {

using Mapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view utf8, Mapper mapper) {
  if (!is_valid_utf8(utf8) || utf8.empty()) return std::string(utf8);
  UErrorCode ec = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, utf8.data(), static_cast<int32_t>(utf8.size()), &ec);
  if (ec != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(ec)) return std::string(utf8);
  std::u16string src(static_cast<size_t>(n16), u'\0');
  ec = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), n16, nullptr, utf8.data(),
                static_cast<int32_t>(utf8.size()), &ec);
  if (U_FAILURE(ec)) return std::string(utf8);
  // Full mappings can grow a text to three times its length (ΐ upper-cases to three units).
  std::u16string dst(src.size() * 3 + 4, u'\0');
  ec = U_ZERO_ERROR;
  int32_t len = mapper(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                       reinterpret_cast<const UChar*>(src.data()), n16, "", &ec);
  if (U_FAILURE(ec)) return std::string(utf8);
  std::string out(static_cast<size_t>(len) * 3 + 1, '\0');
  int32_t n8 = 0;
  ec = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n8,
              reinterpret_cast<const UChar*>(dst.data()), len, &ec);
  if (U_FAILURE(ec)) return std::string(utf8);
  out.resize(static_cast<size_t>(n8));
  return out;
}

}  // namespace

std::string lower_full(std::string_view utf8) { return map_case(utf8, u_strToLower); }
std::string upper_full(std::string_view utf8) { return map_case(utf8, u_strToUpper); }

}  // namespace core::text
