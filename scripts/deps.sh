# Installs what qvosaver needs to build, test and run, from Debian's packages.
# Sourced by run-demo.sh and run-tests.sh.
QVO_PACKAGES=(
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libvips-dev libimagequant-dev libxrandr-dev
  libfreetype-dev libfontconfig-dev fonts-dejavu-core zlib1g-dev
  libx11-dev libxext-dev libxi-dev libxss-dev libxtst-dev libasound2-dev
  xvfb xdotool x11-utils imagemagick openbox
  python3-pil
  libxrandr-dev libxinerama-dev xserver-xephyr icewm
  dpkg-dev lintian file desktop-file-utils libglib2.0-bin man-db xdg-user-dirs
  libsystemd-dev dbus dbus-x11 feh xscreensaver
)

qvo_install_deps() {
  local missing=()
  for p in "${QVO_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root (sudo) once to install them." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
}
