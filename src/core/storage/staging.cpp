#include "core/storage/staging.h"

#include "core/fsutil.h"
#include "core/paths.h"

namespace core::storage::footage {

std::string staging_dir() { return fsutil::join(paths::data_dir(), "upload_staging"); }

}  // namespace core::storage::footage
