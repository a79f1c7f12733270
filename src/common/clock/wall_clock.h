// The wall clock, as the file system's modification times count: nanoseconds
// since the Unix epoch (CLOCK_REALTIME). Code that judges a file's age by its
// mtime reads the time here, so tests can move the clock instead of waiting.
//
// Thread safety: callable from any thread; the test hook is set while no
// other thread reads the clock.
#pragma once

#include <cstdint>

namespace qel {

int64_t wall_clock_ns();

// For tests: the clock reads `clock` from now on; nullptr restores the
// system's clock.
using WallClock = int64_t (*)();
void set_wall_clock_for_testing(WallClock clock);

}  // namespace qel
