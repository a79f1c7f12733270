# Sourced by the scripts: python312 prints the path of a CPython 3.12
# interpreter (pyenv's if present, else python3.12 on PATH).
python312() {
  if command -v pyenv >/dev/null 2>&1; then
    local prefix
    prefix=$(pyenv prefix 3.12 2>/dev/null || true)
    [ -z "$prefix" ] && prefix=$(ls -d "$(pyenv root)"/versions/3.12* 2>/dev/null | sort -V | tail -n 1)
    if [ -n "$prefix" ] && [ -x "$prefix/bin/python3.12" ]; then
      echo "$prefix/bin/python3.12"
      return
    fi
  fi
  if command -v python3.12 >/dev/null 2>&1; then
    command -v python3.12
    return
  fi
  echo "python3.12 not found" >&2
  return 1
}
