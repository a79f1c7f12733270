// The tags drawn with every raise of a table's write generation
// (meta_counters.h, "Tags"): random 64-bit numbers, never 0 (which stands
// for "no tag"), that two histories of one store never share.
//
// Where they come from. A random start, taken from the system's generator
// (common/random/random_bytes.h) at the first draw, advanced by a counter and
// mixed (splitmix64) for every draw, so a raise costs no system call.
//
// Forks. A forked child copies the start and the counter of its parent and
// would draw the parent's next tags: two histories of one store (a withdrawn
// commit and the one that replaces it, a backup copied back) would then
// reach one generation under one tag. So a handler registered with
// pthread_atfork when the library is loaded clears the start in the child,
// before fork() returns there, and the child's first draw takes a start of
// its own. The handler only stores into two atomics that are constant-
// initialised (no guard, no lock, nothing to wait on: the child of a fork
// made while another thread was inside a draw, or inside the first draw's
// start, runs on), and a draw waits on nothing either: the first draws of
// several threads each take a start and one of them wins. Should the
// registration fail (pthread_atfork is out of memory), or a draw come
// before it (another library's initialiser), every draw is taken from the
// system's generator itself, one call per raise, which no fork repeats.
//
// Thread safety: draws from any thread; the test hook while none runs.
#pragma once

#include <cstdint>

namespace qel::engine {

uint64_t new_generation_tag();

// For tests: draws, and the child handler, go on as they would had
// pthread_atfork failed (true), or as registered (false).
void simulate_fork_handler_failure_for_testing(bool failed);

}  // namespace qel::engine
