/*
 * Turns a byte string into base58 by long division, with the lowest digit coming out first.
 */
#include "support/base58_reference.h"

#include <vector>

namespace testutil {

std::string encode_base58(const std::string& bytes) {
  static const char* digits = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<unsigned char> num(bytes.begin(), bytes.end());
  std::string out;
  std::size_t zeros = 0;
  while (zeros < num.size() && num[zeros] == 0) ++zeros;
  // Each pass divides the number by 58 in place, and its remainder is the next digit: 01 00 (256)
  // leaves 4 and gives 'R', then '5', so "5R".
  for (std::size_t start = zeros; start < num.size();) {
    unsigned rem = 0;
    for (std::size_t i = start; i < num.size(); ++i) {
      unsigned cur = rem * 256 + num[i];
      num[i] = static_cast<unsigned char>(cur / 58);
      rem = cur % 58;
    }
    out.insert(out.begin(), digits[rem]);
    while (start < num.size() && num[start] == 0) ++start;
  }
  return std::string(zeros, '1') + out;
}

}  // namespace testutil
