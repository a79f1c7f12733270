// Shared assertions for the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/store_error.h"

namespace qel::store {

// Expects `result` to have failed with Integrity carrying exactly `detail`,
// and that the text users see is the detail behind the variant's prefix.
template <class R>
void ExpectIntegrity(const R& result, const std::string& detail) {
  ASSERT_FALSE(result.ok()) << "expected failure: " << detail;
  EXPECT_EQ(result.error().kind(), StoreError::Kind::Integrity);
  EXPECT_EQ(result.error().detail(), detail);
  EXPECT_EQ(result.error().display(), "integrity violation: " + detail);
}

}  // namespace qel::store
