#!/usr/bin/env bash
# install_test.sh <build folder> <1 when qvoimport is built>
# Installs the build into a temporary root with `cmake --install` and DESTDIR,
# builds the .deb with cpack and unpacks it with `dpkg -x`, and checks both trees:
# the files, the man pages, the desktop entries (run as a desktop would run them),
# the icon, the AppStream entry, what qvomod links, the installed saver running,
# and lintian.
set -euo pipefail
build=$1
importer=${2:-0}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# says PATTERN COMMAND...: whether the command's output has the pattern. The output
# is read whole first: grep -q at the end of a pipe leaves at the first match, the
# command then dies of SIGPIPE, and under pipefail the check fails although the
# pattern is there.
says() {
  local pattern=$1 out
  shift
  out=$("$@" 2>/dev/null) || true
  grep -q -- "$pattern" <<<"$out"
}

for tool in cpack dpkg-deb lintian desktop-file-validate gio man file ldd appstreamcli; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done

expected=(
  usr/bin/qvomod
  usr/bin/qvosaver
  usr/lib/qvosaver/drivers/wayland.so
  usr/lib/qvosaver/drivers/x11.so
  usr/share/applications/qvosaver.desktop
  usr/share/doc/qvosaver/changelog.gz
  usr/share/doc/qvosaver/copyright
  usr/share/icons/hicolor/32x32/apps/qvosaver.png
  usr/share/man/man1/qvomod.1.gz
  usr/share/man/man1/qvosaver.1.gz
  usr/share/metainfo/org.example.qvosaver.metainfo.xml
  usr/share/qvosaver/qvosaver-autostart.desktop
)
if [ "$importer" = 1 ]; then
  expected+=(usr/bin/qvoimport usr/share/man/man1/qvoimport.1.gz)
fi

# Every file of a tree, and nothing more, than the list above.
check_files() {
  local root=$1 what=$2
  diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) \
    || fail "$what: the installed files differ from the list (< expected, > found)"
}

# What both trees must get right.
check_tree() {
  local root=$1 what=$2
  check_files "$root" "$what"
  for page in "$root"/usr/share/man/man1/*.1.gz; do
    gzip -t "$page" || fail "$what: $page is not gzip"
    local warnings
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "$what: $(basename "$page") renders with warnings: $warnings"
  done
  for page in qvosaver qvomod; do
    says "it does not lock it" env MANWIDTH=200 man -l "$root/usr/share/man/man1/$page.1.gz" \
      || fail "$what: $page(1) does not say that it does not lock the screen"
  done
  for entry in usr/share/applications/qvosaver.desktop usr/share/qvosaver/qvosaver-autostart.desktop; do
    desktop-file-validate "$root/$entry" || fail "$what: $entry is not a valid desktop entry"
  done
  [ "$(grep '^Exec=' "$root/usr/share/applications/qvosaver.desktop")" = \
    "$(grep '^Exec=' "$root/usr/share/qvosaver/qvosaver-autostart.desktop")" ] \
    || fail "$what: the menu and the autostart entry start it differently"
  # What software centres list: valid with the desktop entry it names (no network
  # here, so the screenshots' addresses are not fetched), and the README's screenshots.
  local metainfo="$root/usr/share/metainfo/org.example.qvosaver.metainfo.xml"
  appstreamcli validate-tree --no-net "$root" || fail "$what: the AppStream entry does not validate"
  grep -q '<launchable type="desktop-id">qvosaver.desktop</launchable>' "$metainfo" \
    || fail "$what: the AppStream entry does not name the menu entry"
  for shot in show setup; do
    [ -f "$here/../../docs/$shot.png" ] || fail "docs/$shot.png is gone"
    grep -qE "<image type=\"source\"[^>]*>https://[^<]*/docs/$shot.png</image>" "$metainfo" \
      || fail "$what: the AppStream entry lacks the screenshot $shot.png"
  done
  says 'PNG image data, 32 x 32, 8-bit/color RGBA' file -b "$root/usr/share/icons/hicolor/32x32/apps/qvosaver.png" \
    || fail "$what: the icon is not a 32 x 32 RGBA PNG"
  # The picture that the resource script embeds as the icon "PixavellScrn".
  "$here/same_picture.py" "$root/usr/share/icons/hicolor/32x32/apps/qvosaver.png" \
    "$build/saver/qvosaver_resources.cpp.pictures/icon.bmp" || fail "$what: the icon is not the program's own"
  local libs
  libs=$(ldd "$root/usr/bin/qvomod")
  if grep -E 'libX11|libXi|libXext|libXss|libasound|libfreetype|libfontconfig' <<<"$libs"; then
    fail "$what: qvomod links display, sound or font libraries"
  fi
  # The desktops' libraries are the driver modules', each its own desktop's only.
  if ldd "$root/usr/bin/qvosaver" | grep -E 'libX11|libwayland|libfreetype|libfontconfig'; then fail "$what: qvosaver links a desktop's or the font libraries"; fi
  says libX11 ldd "$root/usr/lib/qvosaver/drivers/x11.so" || fail "$what: the x11 driver does not link libX11"
  if ldd "$root/usr/lib/qvosaver/drivers/x11.so" | grep libwayland; then fail "$what: the x11 driver links Wayland's"; fi
  says libwayland-client ldd "$root/usr/lib/qvosaver/drivers/wayland.so" \
    || fail "$what: the wayland driver does not link libwayland-client"
  if ldd "$root/usr/lib/qvosaver/drivers/wayland.so" | grep libX11; then fail "$what: the wayland driver links X's"; fi
  # The installed program finds its driver: with no display to open, that is what it says.
  local said
  said=$(env -u DISPLAY -u WAYLAND_DISPLAY QVO_DRIVER=x11 "$root/usr/bin/qvosaver" 2>&1) \
    && fail "$what: qvosaver ran without a display"
  grep -q 'cannot be loaded' <<<"$said" && fail "$what: the installed qvosaver cannot load its driver: $said"

  # The installed saver runs: a headless show of a sample photo, screenshot taken.
  local run="$work/run-$what"
  mkdir -p "$run/photos" "$run/config"
  "$build/tools/qvo_samples" "$run/photos" >/dev/null
  (cd "$run/photos" && env -u DISPLAY "$root/usr/bin/qvomod") || fail "$what: qvomod failed"
  printf 'at 21000 shot %s/shot.png\nat 22000 quit\n' "$run" >"$run/script"
  (cd "$run/photos" && QVO_DRIVER=headless QVO_SCRIPT="$run/script" XDG_CONFIG_HOME="$run/config" \
    XDG_CACHE_HOME="$run/cache" XDG_RUNTIME_DIR="$run" "$root/usr/bin/qvosaver") || fail "$what: the installed qvosaver failed"
  says 'PNG image data, 1024 x 768' file -b "$run/shot.png" || fail "$what: no screenshot of the show"
}

# The desktop entry as a desktop runs it (gio parses Exec as desktops do), with
# a stand-in qvosaver that tells in which folder it was started.
launch_case() {
  local entry=$1 name=$2 expect=$3
  shift 3
  rm -f "$work/cwd"
  env -i PATH="$work/fake:/usr/bin:/bin" "$@" gio launch "$entry" >/dev/null 2>&1 || true
  for _ in $(seq 50); do [ -s "$work/cwd" ] && break; sleep 0.1; done
  local got
  got=$(cat "$work/cwd" 2>/dev/null || echo "(not started)")
  [ "$got" = "$expect" ] || fail "autostart, $name: started in \"$got\", expected \"$expect\""
}

check_launch() {
  local entry=$1
  mkdir -p "$work/fake"
  printf '#!/bin/sh\npwd > "%s/cwd"\n' "$work" >"$work/fake/qvosaver"
  chmod +x "$work/fake/qvosaver"
  local h="$work/home with space"
  rm -rf "$h" && mkdir -p "$h"
  launch_case "$entry" "no pictures folder yet" "$h/Pictures/qvosaver" HOME="$h"
  [ -d "$h/Pictures/qvosaver" ] || fail "autostart: the photo folder was not made"
  launch_case "$entry" "XDG_PICTURES_DIR set" "$h/my photos/qvosaver" HOME="$h" XDG_PICTURES_DIR="$h/my photos"
  mkdir -p "$h/.config"
  printf 'XDG_PICTURES_DIR="$HOME/Bilder und so"\n' >"$h/.config/user-dirs.dirs"
  launch_case "$entry" "user-dirs.dirs" "$h/Bilder und so/qvosaver" HOME="$h"
  rm -rf "$h" && mkdir -p "$h" && touch "$h/Pictures"
  launch_case "$entry" "folder cannot be made" "$h" HOME="$h"
}

echo "== cmake --install into DESTDIR"
DESTDIR="$work/destdir" cmake --install "$build" --prefix /usr >/dev/null
check_tree "$work/destdir" destdir
check_launch "$work/destdir/usr/share/qvosaver/qvosaver-autostart.desktop"

echo "== cpack -G DEB, dpkg -x"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >/dev/null
deb=$(ls "$work"/cpack/qvosaver_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libx11-6 libxi6 libasound2 libfreetype6 libfontconfig1; do
  grep -q "$lib" <<<"$depends" || fail "deb: Depends lacks $lib"
done
# The programs speak D-Bus themselves.
if grep -q libsystemd <<<"$depends"; then fail "deb: Depends names libsystemd"; fi
dpkg -x "$deb" "$work/deb"
check_tree "$work/deb" deb
for bin in "$work"/deb/usr/bin/*; do
  says ', stripped' file -b "$bin" || fail "deb: $(basename "$bin") is not stripped"
done

echo "== lintian"
report=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$report" ] || echo "$report"
if grep -q '^E:' <<<"$report"; then fail "lintian reports errors"; fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all package checks passed"
