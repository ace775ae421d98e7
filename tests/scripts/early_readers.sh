#!/usr/bin/env bash
# Lists the pipelines of the tree's shell scripts whose reader may leave before
# its writer is done (grep -q, head, read, ...). The writer then dies of SIGPIPE,
# and under pipefail the pipeline fails although the reader found what it sought.
# Read a captured output instead: grep -q PATTERN <<<"$out".
# Usage: early_readers.sh SOURCE_DIR [FILE...]; without files, every script of
# the tree. Prints FILE:LINE: TEXT for each and fails when there is one.
set -euo pipefail
root=$1
shift
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  while IFS= read -r -d '' f; do
    case $f in
      *.sh) files+=("$f") ;;
      *) if IFS= read -r first <"$f" 2>/dev/null && [[ $first =~ ^#!.*(ba|da|k|z)?sh ]]; then files+=("$f"); fi ;;
    esac
  done < <(find "$root" \( -name build -o -name .git -o -name node_modules \) -prune -o -type f -print0)
fi

# A reader that stops early, right after a pipe (not ||).
early='(^|[^|])\|&?[[:space:]]*(grep|egrep|fgrep)[[:space:]]([^|]*[[:space:]])?(-[a-zA-Z]*[qlLm]|--quiet|--silent|--max-count|--files-with(out)?-match)'
early+='|(^|[^|])\|&?[[:space:]]*(head|read|cmp)([[:space:]]|$)'
early+="|(^|[^|])\\|&?[[:space:]]*sed[[:space:]][^|]*([0-9/;{}]|^|['\"[:space:]])[qQ]([[:space:]0-9;}'\"]|$)"
early+='|(^|[^|])\|&?[[:space:]]*awk[[:space:]][^|]*(^|[^a-z_])exit([^a-z_]|$)'

found=0
for f in "${files[@]}"; do
  # A line continued with a backslash or an open pipe is one with the next.
  hits=$(awk -v early="$early" '
    { line = (held == "" ? $0 : held " " $0); at = (held == "" ? FNR : at) }
    /\\$/ { sub(/\\$/, "", line); held = line; next }
    /[^|]\|[[:space:]]*$/ { held = line; next }
    { held = "" }
    /^[[:space:]]*#/ { next }
    line ~ early { print FILENAME ":" at ": " line }' "$f")
  if [ -n "$hits" ]; then
    printf '%s\n' "$hits"
    found=1
  fi
done
exit "$found"
