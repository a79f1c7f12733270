// Random bytes for names and identities that must not collide: the random id
// a new store file records in its header, the unique names of temporary
// files.
//
// The bytes come from the system's generator (getrandom). Should it have
// nothing to give (very early boot, a sandbox without the call), they come
// from a mix of the clock, the process id and a counter, which still keeps
// two calls apart; nothing here ever blocks or fails.
//
// Tests replace the source (`set_random_source_for_testing`) to make ids
// repeatable or to force a clash.
//
// Thread safety: callable from any thread; the test hook is set while no
// other thread draws.
#pragma once

#include <cstdint>
#include <span>

namespace qel {

void random_bytes(std::span<uint8_t> out);

// A random 64-bit number drawn through random_bytes.
uint64_t random_u64();

// For tests: draws come from `source` from now on; nullptr restores the
// system's generator.
using RandomSource = void (*)(std::span<uint8_t> out);
void set_random_source_for_testing(RandomSource source);

// For tests: while one lives, every draw gives the same bytes, so that two
// runs that make a store file (whose header holds a random id) make files
// alike byte for byte.
class FixedRandomBytesForTesting {
 public:
  FixedRandomBytesForTesting();
  ~FixedRandomBytesForTesting();
  FixedRandomBytesForTesting(const FixedRandomBytesForTesting&) = delete;
  FixedRandomBytesForTesting& operator=(const FixedRandomBytesForTesting&) = delete;
};

}  // namespace qel
