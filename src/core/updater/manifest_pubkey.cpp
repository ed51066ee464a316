// The pinned manifest key, alone in this object file (built apart from the core library: see
// CMakeLists.txt). The build passes KORRIN_MANIFEST_PUBKEY.
#include "core/updater/pinned_key.h"

#ifndef KORRIN_MANIFEST_PUBKEY
#error "the build defines KORRIN_MANIFEST_PUBKEY"
#endif

std::string_view core::updater::manifest_pubkey_base64() { return KORRIN_MANIFEST_PUBKEY; }
