#include "common/io/unique_temp.h"

#include <cerrno>
#include <cstdio>

#include "common/random/random_bytes.h"

namespace qel::io {

Result<std::unique_ptr<File>, IoError> create_unique_temporary(FileOps& ops, const std::string& prefix,
                                                               std::string* name) {
  for (int attempt = 0;; ++attempt) {
    char suffix[18];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random_u64()));
    *name = prefix + suffix;
    auto created = ops.open(*name, OpenMode::CreateNew);
    if (created || created.error().os_code() != EEXIST || attempt == 63) return created;
  }
}

}  // namespace qel::io
