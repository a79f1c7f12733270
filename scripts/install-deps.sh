#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need:
# Debian development packages and a project virtual environment on Python 3.12.
# Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  build-essential cmake ninja-build pkg-config
  libtbb-dev libeigen3-dev libonig-dev libicu-dev nlohmann-json3-dev libcbor-dev
  libdeflate-dev zlib1g-dev libssl-dev libcurl4-openssl-dev libabsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  clang libclang-rt-14-dev strace ccache clang-format clang-tidy
)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python312() {
  if command -v pyenv >/dev/null 2>&1; then
    local prefix
    prefix=$(pyenv prefix 3.12 2>/dev/null || true)
    [ -z "$prefix" ] && prefix=$(ls -d "$(pyenv root)"/versions/3.12* 2>/dev/null | sort -V | tail -n 1)
    if [ -n "$prefix" ] && [ -x "$prefix/bin/python3.12" ]; then echo "$prefix/bin/python3.12"; return; fi
  fi
  command -v python3.12 && return
  echo "python3.12 not found" >&2
  exit 1
}

if [ ! -x .venv/bin/python ]; then
  "$(find_python312)" -m venv .venv
fi
stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
