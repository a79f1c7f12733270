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
[ $status -eq 0 ] && echo "layering: every core includes only from the layers below it"
exit $status
