#!/usr/bin/env bash
# Fails when a core includes a header it may not depend on. The cores form
# layers: common <- store <- engine, common <- sql <- engine; vec, hd, graph
# and embed depend on common alone; only src/bindings knows Python.
# Usage: scripts/check-layering.sh [SRC_DIR]   (default: src beside this script)
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}

# core: the cores it may include from (besides itself, the standard library
# and third-party headers).
declare -A allowed=(
  [common]=""
  [store]="common"
  [sql]="common"
  [engine]="common store sql"
  [vec]="common"
  [hd]="common"
  [graph]="common"
  [embed]="common"
)
cores="common store sql engine vec hd graph embed bindings"

status=0
for core in "${!allowed[@]}"; do
  [ -d "$src/$core" ] || continue
  forbidden=()
  for other in $cores; do
    [ "$other" = "$core" ] && continue
    [[ " ${allowed[$core]} " == *" $other "* ]] && continue
    forbidden+=("$other")
  done
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](($(IFS='|'; echo "${forbidden[*]}"))/|Python\.h|numpy/)"
  if hits=$(grep -rnE "$pattern" "$src/$core" --include='*.h' --include='*.cpp' --include='*.in'); then
    echo "layering: src/$core may include only from: ${allowed[$core]:-(nothing)}"
    echo "$hits"
    status=1
  fi
done

# Inside the engine the folders form layers too, one way: root <- record
# (decoding) <- catalog <- plan <- eval <- scan (the page scan) <- index <-
# exec <- state (one connection's state and what works on all of it) <-
# connection (entry points and routing). Folder: the engine folders it may
# include from (besides itself); "." is the engine's root (the error type,
# number and text routines, settings, result sets, path keys), which
# includes only from itself. A folder missing from the table fails.
declare -A engine_allowed=(
  [.]=""
  [record]="."
  [catalog]=". record"
  [plan]=". catalog"
  [eval]=". catalog plan"
  [scan]=". record catalog plan eval"
  [index]=". record catalog plan eval scan"
  [exec]=". record catalog plan eval scan index"
  [state]=". record catalog plan eval scan index exec"
  [connection]=". record catalog plan eval scan index exec state"
)
engine="$src/engine"
if [ -d "$engine" ]; then
  engine_hits=()
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    include=${rest#*\"engine/}
    include=${include%%\"*}
    from=${file#"$engine"/}
    [[ $from == */* ]] && from=${from%/*} || from=.
    [[ $include == */* ]] && to=${include%/*} || to=.
    [ "$from" = "$to" ] && continue
    if [ -z "${engine_allowed[$from]+set}" ]; then
      engine_hits+=("$file:$line: src/engine/$from is not in the engine's layer table")
    elif [[ " ${engine_allowed[$from]} " != *" $to "* ]]; then
      engine_hits+=("$file:$line: src/engine/$from may not include engine/$include")
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"engine/' "$engine" --include='*.h' --include='*.cpp')
  if [ ${#engine_hits[@]} -gt 0 ]; then
    echo "layering: an engine folder includes from a folder above it (see the table in $0)"
    printf '%s\n' "${engine_hits[@]}"
    status=1
  fi
fi

[ $status -eq 0 ] && echo "layering: every core includes only from the layers below it, and so does every engine folder"
exit $status
