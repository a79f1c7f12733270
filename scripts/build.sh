#!/usr/bin/env bash
# Configures and compiles one build quietly: `build.sh extension|tests|bench|asan|tsan`.
#   extension  the Python extension alone, in build/release (what the demo runs)
#   tests      everything in build/release with the C++ tests switched on
#   bench      the same with the benchmarks switched on too
#   asan       the C++ tests under AddressSanitizer and UBSan, in build/asan
#   tsan       the threaded C++ tests under ThreadSanitizer, built with Clang
#              (whose -Wthread-safety also checks the lock annotations), in build/tsan
# Every build but the extension fails on a compiler warning (QEL_WERROR).
# Prints one line per step (configuring, compiling N of M); the output of
# CMake and the compiler only when a step fails, or always with VERBOSE=1.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:?usage: build.sh extension|tests|bench|asan|tsan}
jobs=${JOBS:-$(nproc)}
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$kind" in
  extension) dir=build/release; want=(); fresh=(-DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF); targets=(--target qel_mcp_native) ;;
  tests) dir=build/release; want=(QEL_BUILD_TESTS QEL_WERROR); fresh=(-DQEL_BUILD_BENCH=OFF); targets=() ;;
  bench) dir=build/release; want=(QEL_BUILD_TESTS QEL_BUILD_BENCH QEL_WERROR); fresh=(); targets=() ;;
  asan) dir=build/asan; want=(QEL_WERROR); fresh=(-DQEL_SANITIZE=ON -DQEL_BUILD_PYTHON=OFF); targets=() ;;
  tsan)
    dir=build/tsan; want=(QEL_WERROR); fresh=(-DQEL_TSAN=ON -DQEL_BUILD_PYTHON=OFF); targets=(--target tsan_tests)
    export CC=clang CXX=clang++ ;;
  *) echo "build.sh: unknown build '$kind'" >&2; exit 2 ;;
esac
[ "$dir" = build/release ] && common+=(-DPython_EXECUTABLE="$PWD/.venv/bin/python")
# GCC by the names Python gives it (sysconfig's CC and CXX), which is what
# scikit-build-core compiles the wheel with: ccache's key holds the
# compiler's name, and this way the wheel reuses build/release's objects.
export CC=${CC:-gcc} CXX=${CXX:-g++}

mkdir -p "$dir"
log="$dir/last-build.log"
: >"$log"
fail() {
  printf '\n' >&2
  # ninja marks the failing step; show from there, or everything
  if grep -q '^FAILED: ' "$log"; then sed -n '/^FAILED: /,$p' "$log" >&2; else cat "$log" >&2; fi
  echo "$1 failed (full output in $log)" >&2
  exit 1
}

# Configure when the build folder is new or lacks an option this build needs;
# otherwise ninja re-runs CMake by itself when a CMakeLists.txt changed.
options=()
cache="$dir/CMakeCache.txt"
if [ ! -f "$cache" ]; then
  options=("${fresh[@]}")
fi
for option in "${want[@]}"; do
  grep -q "^$option:BOOL=ON$" "$cache" 2>/dev/null || options+=(-D"$option"=ON)
done
if [ ! -f "$cache" ] || [ ${#options[@]} -gt 0 ]; then
  echo "configuring $dir"
  if [ "${VERBOSE:-0}" = 1 ]; then
    cmake -S . -B "$dir" "${common[@]}" "${options[@]}" 2>&1 | tee -a "$log" || fail configuring
  else
    cmake -S . -B "$dir" "${common[@]}" "${options[@]}" >>"$log" 2>&1 || fail configuring
  fi
fi

start=$SECONDS
tty=0
[ -t 1 ] && tty=1
progress="$dir/.last-step"
: >"$progress"
set +e
cmake --build "$dir" -j "$jobs" "${targets[@]}" 2>&1 | {
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [ "${VERBOSE:-0}" = 1 ] && printf '%s\n' "$line"
    if [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\] ]]; then
      step="${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}"
      printf '%s' "$step" >"$progress"
      [ $tty = 1 ] && [ "${VERBOSE:-0}" != 1 ] && printf '\rcompiling %s (%s)' "$step" "$dir"
    fi
  done
}
status=${PIPESTATUS[0]}
set -e
[ $tty = 1 ] && [ -s "$progress" ] && printf '\r'
[ "$status" = 0 ] || fail compiling
if [ -s "$progress" ]; then
  printf 'compiling %s (%s): done in %ds\n' "$(cat "$progress")" "$dir" $((SECONDS - start))
else
  printf 'compiling: up to date (%s)\n' "$dir"
fi
