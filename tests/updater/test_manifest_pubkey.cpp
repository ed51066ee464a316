// The pinned manifest key of the updater's test program: the test key's public half. Linked ahead
// of the core library, it stands in for the release key object.
#include "core/updater/pinned_key.h"
#include "test_manifest_key.h"

std::string_view core::updater::manifest_pubkey_base64() { return testkey::PUBLIC_BASE64; }
