#!/usr/bin/env bash
# early_readers_test.sh <source folder>: no script of the tree pipes into a reader
# that may leave early, and the search finds each such reader in a small fixture
# while it lets the safe forms be.
set -euo pipefail
src=$1
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! found=$("$here/early_readers.sh" "$src"); then
  fail "pipelines into a reader that may leave early (read a captured output instead):"
  printf '%s\n' "$found" >&2
fi

# Every pipeline of the first fixture is one to find (a line continued with a
# backslash or an open pipe is one with the next); none of the second.
fixtures=$here/early_readers
out=$("$here/early_readers.sh" "$src" "$fixtures/early.txt" || true)
want=$(grep -cvE '(\\|[^|]\|)[[:space:]]*$' "$fixtures/early.txt")
got=$(grep -c '' <<<"$out" || true)
[ "$got" -eq "$want" ] || fail "found $got of the $want early readers of the fixture:"$'\n'"$out"
if out=$("$here/early_readers.sh" "$src" "$fixtures/safe.txt"); then :; else
  fail "safe forms taken for early readers:"$'\n'"$out"
fi

[ "$failures" -eq 0 ] || exit 1
echo "no script pipes into a reader that may leave early"
