#!/usr/bin/env bash
# Fails when a function whose name lacks "avx512" holds AVX-512 instructions.
#
# The SIMD kernels keep one function per instruction set and pick one at run
# time (src/common/cpu/simd_level.h); only the functions named "avx512" may
# use AVX-512, since only they are called after the processor was asked.
# Anything else with AVX-512 instructions dies with SIGILL on a processor
# without them: a compiler that quietly ignored a dispatch attribute, a
# helper that a wide variant failed to inline, a global -m flag.
#
# AVX-512 instructions are told by their encoding, not by a list of names:
# every EVEX-encoded instruction (first opcode byte 0x62 in 64-bit mode, where
# that byte means nothing else; it covers zmm registers, xmm/ymm 16-31, {k}
# masks, embedded broadcast and rounding, and the EVEX-only forms on xmm and
# ymm), and the VEX-encoded opmask instructions, which name %k0-%k7.
#
# Scans every ELF file in the build folder (static and shared libraries, the
# extension, test programs and benchmarks), in parallel, and names each
# offending function once with one of its instructions and one file.
# Usage: scripts/check-simd-dispatch.sh BUILD_DIR   (JOBS sets the parallelism)
set -euo pipefail
build=${1:?usage: check-simd-dispatch.sh BUILD_DIR}
objdump=${OBJDUMP:-objdump}
command -v "$objdump" >/dev/null || { echo "check-simd-dispatch: objdump not found (binutils)" >&2; exit 2; }

# ELF files only, outside CMake's own scratch folders (compiler probes).
mapfile -t files < <(find "$build" -path '*/CMakeFiles' -prune -o -type f \
  \( -name '*.a' -o -name '*.so' -o -name '*.so.*' -o -perm -u+x \) -print |
  while IFS= read -r f; do [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || [[ $f == *.a ]] && echo "$f"; done)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-simd-dispatch: no libraries or programs in $build" >&2
  exit 2
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
export objdump
# grep keeps the function headers and the offending lines (cheap, and most of
# objdump's output is neither); awk pairs each hit with its function.
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "${JOBS:-$(nproc)}" bash -c '
  "$objdump" -d -w "$1" 2>/dev/null |
    LC_ALL=C grep -E "^[0-9a-f]+ <|^ +[0-9a-f]+:	((26|2e|36|3e|64|65|67) )*62 |%k[0-7]" |
    LC_ALL=C awk -v file="$1" '"'"'
      /^[0-9a-f]+ </ { name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name); next }
      name != "" && index(name, "avx512") == 0 {
        n = split($0, parts, "\t"); instruction = parts[n]; sub(/ +#.*/, "", instruction)
        print name "\t" instruction "\t" file; name = "" }'"'"'
' _ >"$out"

if [ -s "$out" ]; then
  echo "check-simd-dispatch: AVX-512 instructions outside the functions named \"avx512\":" >&2
  # Names are demangled only here, for the few offenders (a mangled name
  # holds its identifiers verbatim, so the test above reads them as well).
  # c++filt reads a clone's name ("_ZN...m.arch_x86-64-v4.0") without its
  # suffix.
  sort -t $'\t' -k1,1 -u "$out" | while IFS=$'\t' read -r name instruction file; do
    if [[ $name == _Z*.* ]]; then name="$(c++filt "${name%%.*}") [${name#*.}]"; else name=$(c++filt "$name"); fi
    printf '  %s\n      %s  (%s)\n' "$name" "$instruction" "$file"
  done >&2
  echo "check-simd-dispatch: $(cut -f1 "$out" | sort -u | wc -l) functions; give each wide variant \"avx512\" in its name" \
    "and dispatch to it through qel::cpu::simd_level() (src/common/cpu/simd_level.h)" >&2
  exit 1
fi
echo "check-simd-dispatch: ${#files[@]} files, AVX-512 only in functions named \"avx512\""
