#!/usr/bin/env bash
# Lays out every tracked C and C++ file by .clang-format.
#   scripts/format.sh           reformats the files in place
#   scripts/format.sh --check   changes nothing: lists the files whose layout differs and
#                               exits with status 1 if there are any
# The layout depends on the clang-format version; this is the one Debian 12 ships (14).
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

format=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1; then format=$candidate; break; fi
done
if [[ -z $format ]]; then
  echo "format: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
version=$("$format" --version)
if [[ $version != *"version 14."* ]]; then
  echo "format: warning: $version is not clang-format 14, whose layout .clang-format describes" >&2
fi

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp')
if ((${#files[@]} == 0)); then
  echo "format: no tracked C or C++ files found (run it inside the git checkout)" >&2
  exit 2
fi

if ! $check; then
  "$format" -i --style=file -- "${files[@]}"
  exit 0
fi

unformatted=0
for file in "${files[@]}"; do
  if ! "$format" --style=file -- "$file" | cmp -s -- "$file" -; then
    echo "$file"
    unformatted=$((unformatted + 1))
  fi
done
if ((unformatted)); then
  echo "format: $unformatted file(s) differ from .clang-format; scripts/format.sh reformats them" >&2
  exit 1
fi
