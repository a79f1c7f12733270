#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every translation unit of a
# build's compile_commands.json, in parallel, and fails on any finding. Clang's
# lock analysis (-Wthread-safety, see src/common/thread_annotations.h) runs
# along, so this is also where the Python bindings' annotations are checked.
# Usage: scripts/lint.sh [BUILD_DIR] [FILE_REGEX]   (default build/release, all files)
# CLANG_TIDY overrides the binary; JOBS the parallelism.
#
# A translation unit that passed once is not checked again while nothing that
# decides the verdict changed: its text as Clang preprocesses it (comments
# kept, for NOLINT), its compile command, the .clang-tidy files that apply,
# clang-tidy's arguments and the versions of clang-tidy and the preprocessor.
# Paths under the checkout enter the key with the checkout's folder left out,
# so another clone of the same tree reuses the verdicts. Only passes are
# kept, as empty files named by the key, under QEL_LINT_CACHE (default
# ~/.cache/qel-lint, outside every clone like ccache's cache); a unit that
# fails, or whose preprocessing fails, is always checked afresh.
# QEL_LINT_CACHE=off checks every unit.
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
tidy_args=(--quiet --extra-arg=-Wthread-safety)
cache=${QEL_LINT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qel-lint}
preprocessor=$(command -v clang++-14 || command -v clang++ || true)
[ "$cache" = off ] || [ -z "$preprocessor" ] && cache=""
[ -z "$cache" ] || mkdir -p "$cache"

# One line per translation unit: the key of its verdict (or "-" when there is
# none to be had) and its path.
mapfile -t units < <(python3 - "$build/compile_commands.json" "$root" "$only" "$cache" "$clang_tidy" \
  "$preprocessor" "${JOBS:-$(nproc)}" "${tidy_args[@]}" <<'PY'
import concurrent.futures, hashlib, json, os, re, shlex, subprocess, sys
commands, root, only, cache, clang_tidy, preprocessor, jobs = sys.argv[1:8]
tidy_args = sys.argv[8:]
entries = []
seen = set()
for entry in json.load(open(commands)):
    path = entry["file"]
    # The project's own sources; not files generated into a build folder.
    if not path.startswith(root + "/") or path.startswith(root + "/build") or path in seen:
        continue
    if only and not re.search(only, path):
        continue
    seen.add(path)
    entries.append(entry)

def version(tool):
    return subprocess.run([tool, "--version"], capture_output=True, text=True).stdout

def tidy_configs(path):
    """The .clang-tidy files clang-tidy may read for path, nearest first."""
    texts = []
    folder = os.path.dirname(path)
    while True:
        config = os.path.join(folder, ".clang-tidy")
        if os.path.isfile(config):
            texts.append(config.removeprefix(root) + "\n" + open(config).read())
        if folder == "/":
            return texts
        folder = os.path.dirname(folder)

def key(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    if "-o" in args:
        at = args.index("-o")
        args = args[:at] + args[at + 2:]
    run = subprocess.run([preprocessor, *args[1:], "-E", "-CC", "-o", "-"], cwd=entry["directory"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if run.returncode != 0:
        return "-"
    digest = hashlib.sha256()
    for part in (tools, *tidy_args, *tidy_configs(entry["file"]), entry["directory"], *args):
        digest.update(part.replace(root, "<checkout>").encode() + b"\0")
    digest.update(run.stdout.replace(root.encode(), b"<checkout>"))
    return digest.hexdigest()

if cache:
    tools = version(clang_tidy) + version(preprocessor)
    with concurrent.futures.ThreadPoolExecutor(int(jobs)) as pool:
        keys = list(pool.map(key, entries))
else:
    keys = ["-"] * len(entries)
for entry, unit_key in zip(entries, keys):
    print(unit_key, entry["file"])
PY
)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
todo=()
for unit in "${units[@]}"; do
  unit_key=${unit%% *}
  if [ "$unit_key" != - ] && [ -e "$cache/${unit_key:0:2}/$unit_key" ]; then
    touch "$cache/${unit_key:0:2}/$unit_key"  # kept in use (see the pruning below)
  else
    todo+=("$unit")
  fi
done
export clang_tidy build out cache
export tidy_args_line="${tidy_args[*]}"
# One clang-tidy per file; its findings land in a file of their own so the
# report is not interleaved. A pass is remembered under its key.
if [ ${#todo[@]} -gt 0 ]; then
  printf '%s\n' "${todo[@]}" | xargs -P "${JOBS:-$(nproc)}" -I{} bash -c '
    unit="{}"; unit_key=${unit%% *}; f=${unit#* }; log="$out/$(echo "$f" | tr / _).log"
    if "$clang_tidy" -p "$build" $tidy_args_line "$f" >"$log" 2>&1; then
      if [ -n "$cache" ] && [ "$unit_key" != - ]; then
        mkdir -p "$cache/${unit_key:0:2}" && : >"$cache/${unit_key:0:2}/$unit_key"
      fi
    else
      echo "$f" >>"$out/failed"
    fi
  '
fi
# Verdicts unused for two months belong to trees long gone.
[ -z "$cache" ] || find "$cache" -type f -mtime +60 -delete 2>/dev/null || true
if [ -f "$out/failed" ]; then
  # Each header's findings once, however many files include it.
  cat "$out"/*.log | grep -E '^/.*: (warning|error): ' | sed "s|^$root/||" | sort -u >&2 || true
  echo "lint: clang-tidy found problems in $(sort -u "$out/failed" | wc -l) of ${#units[@]} translation units" >&2
  exit 1
fi
echo "lint: ${#units[@]} translation units pass clang-tidy ($((${#units[@]} - ${#todo[@]})) unchanged since an earlier pass)"
