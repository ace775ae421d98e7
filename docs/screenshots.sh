#!/usr/bin/env bash
# Makes the README's screenshots again: docs/screenshots.sh [build folder]
# Runs the real qvosaver on the headless driver with the scripts beside this
# file, on the sample photos, with a profile and a cache of its own (your settings
# are never read or touched).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/gcc}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/photos" "$work/config/qvosaver"
"$build/tools/qvo_samples" "$work/photos" >/dev/null
(cd "$work/photos" && "$build/markertool/qvomod")
cat >"$work/config/qvosaver/win.ini" <<'INI'
[PixavellScrn]
TimeBlackness=5
BackgroundF1=0,103
INI
for name in show setup; do
  # The scripts name the output folder as ${OUT}.
  sed "s|\${OUT}|$work|g" "$here/$name.script" >"$work/$name.script"
  (cd "$work/photos" && QVO_DRIVER=headless QVO_SCRIPT="$work/$name.script" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work" "$build/saver/qvosaver")
  cp "$work/$name.png" "$here/$name.png"
  echo "wrote $here/$name.png"
done
