/*
 * Builds the staging path afresh at each call; no result is cached.
 */
#include "core/storage/staging.h"

#include "core/fsutil.h"
#include "core/paths.h"

namespace core::storage::staging {

std::string dir() { return fsutil::join(paths::data_dir(), "upload_staging"); }

}  // namespace core::storage::staging
