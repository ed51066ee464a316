// A plain base58 encoder (the Bitcoin alphabet), for the wallet tests: they hand the program
// transactions in base58 and check its decoder against this.
#pragma once

#include <string>

namespace testutil {

// `bytes` in base58 by repeated division of the whole number; each leading zero byte is one "1".
std::string encode_base58(const std::string& bytes);

}  // namespace testutil
