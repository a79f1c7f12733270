// The page store's names for the file layer (common/io/): the store reads and
// writes every byte through FileOps, so tests can fail and crash its calls.
#pragma once

#include "common/io/file_ops.h"
#include "store/store_error.h"

namespace qel::store {

using io::File;
using io::FileOps;
using io::OpenMode;
using io::parent_dir;
using io::read_exact_at;
using io::sync_file;
using io::sync_parent_dir;
using io::write_all_at;
using io::write_all_gather_at;

}  // namespace qel::store
