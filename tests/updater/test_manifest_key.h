// The throwaway key pair of the updater's test program: the public half is linked in as the
// pinned manifest key (test_manifest_pubkey.cpp, in place of the release key) and the tests sign
// their manifests with the private half. It signs nothing outside these tests.
#pragma once

namespace testkey {

inline constexpr char SEED_HEX[] = "920ea51dcf1963b59907dbdcc2484a085d1e0d443c68f84ce3b2cf275b10e1b6";
inline constexpr char PUBLIC_BASE64[] = "oR80VNTIM+9US2pd6EMqYriXQoRdXI2+LIAMGVIYsoE=";

}  // namespace testkey
