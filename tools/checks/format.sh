#!/bin/bash
# Fails when a C++ file of the tree differs from what .clang-format makes of
# it, naming each such file; `./dev fmt` formats them. Usage: format.sh
# CLANG_FORMAT, run in the source root.
set -euo pipefail
clang_format=$1
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files; one deleted but not yet committed is left out.
  list() {
    git ls-files -z --cached --others --exclude-standard -- '*.cc' '*.h' |
      while IFS= read -r -d '' f; do if [[ -f $f ]]; then printf '%s\0' "$f"; fi; done
  }
else
  list() { find src tools tests bench -name '*.cc' -print0 -o -name '*.h' -print0; }
fi
out=$(list | xargs -0 -n 40 -P 4 "$clang_format" --dry-run --Werror 2>&1 >/dev/null) && exit 0
files=$(grep -o '^[^:]*\.\(cc\|h\):[0-9]*:[0-9]*: error' <<<"$out" | cut -d: -f1 | sort -u)
if [[ -z $files ]]; then
  echo "$out"
  exit 1
fi
echo "These files differ from .clang-format (./dev fmt formats them):"
echo "$files" | sed 's/^/  /'
exit 1
