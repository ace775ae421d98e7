#!/usr/bin/env bash
# Builds qvosaver and runs it with six bundled sample photos, on your desktop
# (Wayland or X11).
# The photos and a profile of the demo's own live in build/demo, so your own
# profile is never touched. Without a display the saver runs on the headless
# driver and leaves screenshots behind.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
qvo_install_deps build run

cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build build/gcc --target qvosaver qvomod qvo_samples

top=$PWD
demo=$top/build/demo
rm -rf "$demo"
mkdir -p "$demo/photos" "$demo/config/qvosaver"
# The generator stamps the sixth photo itself: qvomod only stamps the first five.
build/gcc/tools/qvo_samples --stamp-sixth "$demo/photos"
(cd "$demo/photos" && "$top/build/gcc/markertool/qvomod")
cat > "$demo/config/qvosaver/win.ini" <<'INI'
; The demo's own settings: 5 idle seconds, and each photo on another background.
[PixavellScrn]
TimeBlackness=5
BackgroundF1=0,400
BackgroundF2=0,102
BackgroundF3=0,403
BackgroundF4=1,400
BackgroundF5=0,105
BackgroundF6=0,401
INI
export XDG_CONFIG_HOME="$demo/config"
cd "$demo/photos"

if [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${DISPLAY:-}" ]; then
  echo "qvosaver is an icon at the bottom left of your screen; leave the mouse and keyboard alone for 5 seconds to see the show, any key, click or mouse move ends it, and Close in the icon's menu ends the program."
  exec "$top/build/gcc/saver/qvosaver"
fi

shots=$demo/shots
cat > "$demo/script.txt" <<EOF
at 1000 shot $shots/1-icon.png
at 7500 shot $shots/2-dissolving.png
at 11000 shot $shots/3-first-photo.png
at 25000 shot $shots/4-wallpaper.png
at 40000 shot $shots/5-gold.png
at 56000 shot $shots/6-stretched.png
at 60000 key space
at 61000 quit
EOF
echo "No desktop (neither WAYLAND_DISPLAY nor DISPLAY is set): running the saver on the headless driver instead."
QVO_DRIVER=headless QVO_SCRIPT="$demo/script.txt" "$top/build/gcc/saver/qvosaver"
echo "Screenshots of the show are in $shots"
