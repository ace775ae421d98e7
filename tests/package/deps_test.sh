#!/usr/bin/env bash
# deps_test.sh <source folder>
# The package check of scripts/deps.sh and run-demo.sh against stand-ins for
# dpkg-query, apt-get and id that come first on PATH: which packages count as
# installed, what a plain user is told, what root installs, and the held dpkg lock.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The real dpkg-query first: a package every Debian has, and one nobody has.
got=$(. "$src/scripts/deps.sh" && qvo_missing_packages dpkg qvo-no-such-package)
[ "$got" = qvo-no-such-package ] || fail "real dpkg: missing is \"$got\", expected only qvo-no-such-package"

# Stand-ins. $work/states holds "package state" lines; a package not there is
# unknown to dpkg. apt-get writes its arguments to $work/apt.log and fails with
# the lock message when $work/locked exists. id -u says $work/uid.
bin=$work/bin
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
format='${Package} ${Status}\n'
pkgs=()
for a; do
  case $a in -W | --show) ;; -f=* | --showformat=*) format=${a#*=} ;; -*) ;; *) pkgs+=("$a") ;; esac
done
rc=0
for p in "${pkgs[@]}"; do
  state=$(awk -v p="$p" '$1 == p { print $2 }' "$QVO_FAKE/states")
  if [ -z "$state" ]; then
    echo "dpkg-query: no packages found matching $p" >&2
    rc=1
    continue
  fi
  line=${format//'${Package}'/$p}
  line=${line//'${db:Status-Status}'/$state}
  line=${line//'${Status}'/install ok $state}
  printf '%b' "$line"
done
exit $rc
EOF
cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$QVO_FAKE/apt.log"
if [ -e "$QVO_FAKE/locked" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
exit 0
EOF
printf '#!/bin/sh\ncat "$QVO_FAKE/uid"\n' >"$bin/id"
chmod +x "$bin"/*
export QVO_FAKE=$work

# Every package of the build and run groups in the given state, and the tests' not at all.
all_in_state() {
  (. "$src/scripts/deps.sh" && printf '%s '"$1"'\n' "${QVO_BUILD_PACKAGES[@]}" "${QVO_RUN_PACKAGES[@]}") >"$work/states"
}

# Which states count as installed.
cat >"$work/states" <<'EOF'
p-installed installed
p-pending triggers-pending
p-awaited triggers-awaited
p-half half-configured
p-unpacked unpacked
p-conf config-files
p-gone not-installed
EOF
got=$(PATH="$bin:$PATH" bash -c '. "$1/scripts/deps.sh" && qvo_missing_packages p-installed p-pending p-awaited p-half p-unpacked p-conf p-gone p-unknown' _ "$src" | tr '\n' ' ')
[ "$got" = "p-half p-unpacked p-conf p-gone p-unknown " ] || fail "states: missing is \"$got\""

# run-demo.sh run as the user $1; its exit code is printed, its stderr left in $work/err.
run_demo() {
  rm -f "$work/apt.log" "$work/cmake.log" "$work/out" "$work/err"
  echo "$1" >"$work/uid"
  local rc=0
  # A copy of the scripts only, so that nothing is built if the check lets it through.
  rm -rf "$work/tree" && mkdir -p "$work/tree/scripts"
  cp "$src/run-demo.sh" "$work/tree/" && cp "$src/scripts/deps.sh" "$work/tree/scripts/"
  printf '#!/bin/sh\necho ran >"$QVO_FAKE/cmake.log"\nexit 1\n' >"$bin/cmake"
  chmod +x "$bin/cmake"
  PATH="$bin:$PATH" "$work/tree/run-demo.sh" >"$work/out" 2>"$work/err" || rc=$?
  echo "$rc"
}

# The demo stopped before its build with one line on stderr that matches $3: $1 case, $2 exit code.
stopped_saying() {
  [ "$2" -ne 0 ] || fail "$1: exit 0"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$1: not one line: $(cat "$work/err")"
  grep -q "$3" "$work/err" || fail "$1: $(cat "$work/err")"
  [ ! -e "$work/cmake.log" ] || fail "$1: the demo went on to the build"
}

# Everything installed, some packages with triggers pending: no apt-get, on to the build.
all_in_state triggers-pending
sed -i '1~2s/triggers-pending$/installed/' "$work/states"
rc=$(run_demo 1000)
[ ! -e "$work/apt.log" ] || fail "pending: apt-get ran: $(cat "$work/apt.log")"
[ -e "$work/cmake.log" ] || fail "pending: the demo stopped before the build: $(cat "$work/err")"
grep -q 'Missing packages' "$work/err" && fail "pending, plain user: told of missing packages: $(cat "$work/err")"

# A plain user missing one package is told that one, in one line, and nothing runs.
all_in_state triggers-pending
sed -i '/^cmake /d' "$work/states"
rc=$(run_demo 1000)
stopped_saying "plain user" "$rc" \
  '^Missing packages: cmake; install them with: sudo apt-get install -y --no-install-recommends cmake$'
[ ! -e "$work/apt.log" ] || fail "plain user: ran $(cat "$work/apt.log")"

# Root with nothing installed installs the demo's packages, and none only the tests need.
: >"$work/states"
rc=$(run_demo 0)
install=$(grep '^install' "$work/apt.log" || true)
for p in cmake g++ libx11-dev fonts-dejavu-core; do
  grep -qw -- "$p" <<<"$install" || fail "root: $p not installed for the demo: $install"
done
for p in googletest xvfb lintian clang libvips-dev; do
  grep -qw -- "$p" <<<"$install" && fail "root: the demo installs $p: $install"
done

# Root while apt is busy: one line saying what to run, and no raw apt error.
touch "$work/locked"
all_in_state installed
sed -i '/^ninja-build /d; /^fonts-dejavu-core /d' "$work/states"
rc=$(run_demo 0)
stopped_saying "apt busy" "$rc" '^apt is busy .*: apt-get install -y --no-install-recommends ninja-build fonts-dejavu-core$'

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all package-check cases passed"
