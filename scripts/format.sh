#!/usr/bin/env bash
# Applies the project's .clang-format to every C++ file git knows, or with
# --check lists the files it would change and fails if there are any.
# The layout is pinned to clang-format 14 (Debian 12's): each major version
# lays out some constructs differently. CLANG_FORMAT overrides the binary.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=apply
[ "${1:-}" = --check ] && mode=check

clang_format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$clang_format" ]; then
  echo "format: clang-format not found (Debian package clang-format)" >&2
  exit 2
fi
version=$("$clang_format" --version | sed -nE 's/.*version ([0-9]+)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "format: $clang_format is version $version; the layout is pinned to clang-format 14" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
jobs=${JOBS:-$(nproc)}
if [ "$mode" = apply ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$jobs" "$clang_format" -i
  exit 0
fi

# --dry-run prints one warning per difference, "file:line:col: warning: ...".
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$jobs" "$clang_format" --dry-run 2>&1 || true)
if [ -n "$report" ]; then
  grep -oE '^[^:[:space:]]+\.(cpp|h):[0-9]+' <<<"$report" | sort -t: -k1,1 -u | sed 's/^/format: differs from .clang-format at /' >&2
  echo "format: run 'make format' to apply the layout" >&2
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
