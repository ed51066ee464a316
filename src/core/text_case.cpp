// Character classes and case mappings through ICU's Unicode data, so results never depend on the
// process locale or on what the C library counts as a letter.
#include <unicode/uchar.h>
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

bool is_word_char(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
  // Letters (Lu Ll Lt Lm Lo) and numbers (Nd Nl No); combining marks such as the Thai vowel sign
  // U+0E31 are neither, though some C libraries count them as letters.
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

char32_t fold_case(char32_t cp) {
  // The dotted and dotless I fold to "i" in Turkish text; both count as that letter here.
  if (cp == 0x130 || cp == 0x131) return 'i';
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

std::string lower_full(std::string_view utf8) { return map_case(utf8, u_strToLower); }
std::string upper_full(std::string_view utf8) { return map_case(utf8, u_strToUpper); }

}  // namespace core::text
