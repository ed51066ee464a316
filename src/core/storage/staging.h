// The staging folder: where upload-set preparation writes the files it makes, and the one folder
// outside the external drives from which uploads may read.
#pragma once

#include <string>

namespace core::storage::staging {

// The data folder joined with "upload_staging". Worked out from the current home folder on every
// call and creates nothing, so tests that move HOME never reach the user's real folder.
std::string dir();

}  // namespace core::storage::staging
