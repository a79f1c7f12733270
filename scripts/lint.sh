#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every translation unit of a
# build's compile_commands.json, in parallel, and fails on any finding. Clang's
# lock analysis (-Wthread-safety, see src/common/thread_annotations.h) runs
# along, so this is also where the Python bindings' annotations are checked.
# Usage: scripts/lint.sh [BUILD_DIR] [FILE_REGEX]   (default build/release, all files)
# CLANG_TIDY overrides the binary; JOBS the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
only=${2:-}

clang_tidy=${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy || true)}
if [ -z "$clang_tidy" ]; then
  echo "lint: clang-tidy not found (Debian package clang-tidy)" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing; configure the build first" >&2
  exit 2
fi

root=$PWD
mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" "$only" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
root, only = sys.argv[2], sys.argv[3]
seen = set()
for entry in entries:
    path = entry["file"]
    # The project's own sources; not files generated into a build folder.
    if not path.startswith(root + "/") or path.startswith(root + "/build") or path in seen:
        continue
    if only and not re.search(only, path):
        continue
    seen.add(path)
    print(path)
PY
)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export clang_tidy build out
# One clang-tidy per file; its findings land in a file of their own so the
# report is not interleaved.
printf '%s\n' "${files[@]}" | xargs -P "${JOBS:-$(nproc)}" -I{} bash -c '
  f={}; log="$out/$(echo "$f" | tr / _).log"
  "$clang_tidy" -p "$build" --quiet --extra-arg=-Wthread-safety "$f" >"$log" 2>&1 || echo "$f" >>"$out/failed"
'
if [ -f "$out/failed" ]; then
  # Each header's findings once, however many files include it.
  cat "$out"/*.log | grep -E '^/.*: (warning|error): ' | sed "s|^$root/||" | sort -u >&2 || true
  echo "lint: clang-tidy found problems in $(sort -u "$out/failed" | wc -l) of ${#files[@]} translation units" >&2
  exit 1
fi
echo "lint: ${#files[@]} translation units pass clang-tidy"
