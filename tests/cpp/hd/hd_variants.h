// Runs a test body under each hd kernel variant this processor runs, so the
// narrower paths are held against the definitions on a machine that
// would otherwise only take the widest.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hd/kernels.h"

namespace qel::hd {

template <class Body>
void for_each_hd_variant(Body body) {
  const std::string in_use = hd_kernels().name;
  int ran = 0;
  for (const char* name : {"avx512", "avx2", "popcnt", "portable"}) {
    if (!select_hd_kernels_for_testing(name)) continue;
    SCOPED_TRACE(name);
    body();
    ++ran;
  }
  select_hd_kernels_for_testing(in_use.c_str());
  EXPECT_GE(ran, 1);
}

}  // namespace qel::hd
