// The entry of an upload: the cancel test and the path gate, before anything else is touched.
#include "core/storage/drives.h"
#include "core/storage/s3_upload.h"

namespace core::storage::s3_upload {

json upload_file(const std::string& path, const std::string& presigned_url, const Event& cancel,
                 double cpu_limit, const std::vector<std::string>& allowed_roots) {
  if (cancel.is_set()) return failure(REASON_CANCELLED);
  auto real = drives::safe_external_path(path, allowed_roots, /*regular_file=*/true);
  if (!real) return failure(REASON_NOT_REGULAR);
  return upload_checked_file(*real, presigned_url, cancel, cpu_limit);
}

}  // namespace core::storage::s3_upload
