// The poisoning rule of an ExactIndex object's mutex.
#include "bindings/vec/guarded_core.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qel::bindings::vec {
namespace {

TEST(GuardedCore, InternalFaultPoisonsAllocationFailureDoesNot) {
  GuardedCore<std::vector<int>> guarded(std::vector<int>{1});
  EXPECT_THROW(guarded.with_core([](std::vector<int>&) { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_TRUE(guarded.with_core([](std::vector<int>& v) { v.push_back(2); }));
  EXPECT_THROW(guarded.with_core([](std::vector<int>& v) {
    v.push_back(3);
    throw std::logic_error("invariant broken");
  }),
               std::logic_error);
  int runs = 0;
  EXPECT_FALSE(guarded.with_core([&](std::vector<int>&) { ++runs; }));
  EXPECT_EQ(runs, 0);
  // The refusal holds from any thread, and the mutex is not left locked.
  std::thread other([&] { EXPECT_FALSE(guarded.with_core([&](std::vector<int>&) { ++runs; })); });
  other.join();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace qel::bindings::vec
