# The Debian packages qvosaver needs, in groups, and their installation.
# Sourced by run-demo.sh (build, run) and run-tests.sh (every group):
#   qvo_install_deps GROUP...   installs what is missing of those groups
#   qvo_missing_packages PKG... prints the ones of PKG that are not installed

# Building qvosaver and qvomod, and the sample photos.
QVO_BUILD_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libfreetype-dev libfontconfig-dev zlib1g-dev
  libx11-dev libxext-dev libxi-dev libxss-dev libxrandr-dev libxinerama-dev
  libasound2-dev
  libwayland-dev wayland-protocols plasma-wayland-protocols libxkbcommon-dev
)
# Building qvoimport.
QVO_IMPORT_PACKAGES=(libvips-dev libimagequant-dev)
# Running the programs (the libraries come with the -dev packages above; qvosaver
# loads FreeType and fontconfig itself when its glyph cache misses).
QVO_RUN_PACKAGES=(fonts-dejavu-core libfreetype6 libfontconfig1)
# The tests, benchmarks, fuzzing and the package checks.
QVO_TEST_PACKAGES=(
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libxtst-dev
  xvfb xdotool x11-utils imagemagick openbox xserver-xephyr icewm feh
  python3-pil
  dpkg-dev lintian file desktop-file-utils libglib2.0-bin man-db xdg-user-dirs appstream
  dbus dbus-x11 xscreensaver
  # sd-bus, for the tests' own bus peers beside the programs' client.
  libsystemd-dev
  # The Wayland end-to-end tests: the compositors, what acts as a person on them,
  # and PipeWire for the picture of mutter's output.
  sway wtype grim foot kwin-wayland mutter weston xwayland
  # A real video player's inhibitor, and a real lock screen.
  mpv swaylock
  # A bus proxy of the session's, to cut one program off the session bus alone.
  xdg-dbus-proxy
  pipewire wireplumber gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base
  # GNOME Shell itself, headless (gjs runs its notification service), GNOME's
  # screen saver proxy, and stand-ins for the login, session and systemd managers.
  gnome-shell gjs gnome-settings-daemon python3-dbusmock
)

# A package counts as installed in every state in which dpkg has configured it:
# "triggers-pending" and "triggers-awaited" are common while unattended upgrades run.
qvo_missing_packages() {
  [ $# -eq 0 ] && return 0
  local -A ok=()
  local name state
  while read -r name state; do
    case $state in installed | triggers-pending | triggers-awaited) ok[$name]=1 ;; esac
  done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null || true)
  local p
  for p in "$@"; do
    [ -n "${ok[$p]:-}" ] || echo "$p"
  done
}

# apt-get with its messages in English, so that a held lock can be told apart;
# its errors are shown as they are unless the lock is the reason.
qvo_apt_get() {
  local err rc=0
  err=$(mktemp)
  LC_ALL=C apt-get "$@" 2>"$err" || rc=$?
  if [ "$rc" -ne 0 ] && grep -qE 'Could not get lock|Unable to acquire the dpkg' "$err"; then
    rm -f "$err"
    return 200
  fi
  cat "$err" >&2
  rm -f "$err"
  return "$rc"
}

qvo_install_deps() {
  local group wanted=()
  for group in "$@"; do
    case $group in
      build) wanted+=("${QVO_BUILD_PACKAGES[@]}") ;;
      import) wanted+=("${QVO_IMPORT_PACKAGES[@]}") ;;
      run) wanted+=("${QVO_RUN_PACKAGES[@]}") ;;
      test) wanted+=("${QVO_TEST_PACKAGES[@]}") ;;
      *) echo "qvo_install_deps: no package group \"$group\"" >&2 && return 2 ;;
    esac
  done
  local missing
  mapfile -t missing < <(qvo_missing_packages "${wanted[@]}")
  [ ${#missing[@]} -eq 0 ] && return 0
  local command="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}; install them with: sudo $command" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  local rc=0
  qvo_apt_get update -q >/dev/null && qvo_apt_get install -y --no-install-recommends "${missing[@]}" || rc=$?
  if [ "$rc" -eq 200 ]; then
    echo "apt is busy (another program holds the dpkg lock): run this again when it is done, or install the packages yourself: $command" >&2
    exit 1
  elif [ "$rc" -ne 0 ]; then
    echo "Installing the missing packages failed; run it yourself to see why: $command" >&2
    exit 1
  fi
}
