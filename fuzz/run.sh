#!/bin/sh
# Runs each fuzz target of a build for the given seconds, starting from the seed
# corpus in the tree; fails when one of them finds a crash. Builds nothing.
# usage: fuzz/run.sh <build-dir> <seconds>
set -eu
[ $# -eq 2 ] || { echo "usage: $0 <build-dir> <seconds>" >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=$2
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

status=0
for target in photofile_fuzz bmp_in_fuzz stamp_fuzz profile_fuzz script_fuzz sound_fuzz font_cache_fuzz dbus_fuzz show_fuzz; do
  bin=$build/fuzz/$target
  [ -x "$bin" ] || { echo "$target: not built in $build (cmake -DQVO_FUZZ=ON with clang)" >&2; exit 2; }
  # New inputs go to a scratch corpus, so the committed seeds stay as they are.
  work=$(mktemp -d)
  mkdir "$work/corpus"
  if TMPDIR=$work "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$work/corpus" "$seeds/$target" >"$work.log" 2>&1; then
    echo "$target: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work.log" | grep -o '[0-9]*$') runs in ${seconds} s, nothing found"
  else
    echo "$target: FAILED (artifacts in $artifacts)" >&2
    tail -n 40 "$work.log" >&2
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
