#!/usr/bin/env bash
# Builds qvosaver and runs every test: the g++ build, the sanitizer build (clang),
# the end-to-end tests on an Xvfb server they start themselves, and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
qvo_install_deps build import run test
# The Wayland end-to-end tests run their compositors as this unprivileged user.
tests/e2e/wayland/make-user.sh

jobs=$(nproc)
fuzz_seconds=${QVO_FUZZ_SECONDS:-10}

echo "== g++ build and tests"
cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVO_WERROR=ON -DQVO_TESTS=ON -DQVO_BENCH=ON \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
cmake --build build/gcc -j "$jobs"
ctest --test-dir build/gcc --output-on-failure -j "$jobs" --timeout 600 -LE soak
skipped=$(scripts/skipped.sh build/gcc | sed 's/^/g++ build: /')

echo "== clang build with AddressSanitizer and UBSan, and tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVO_WERROR=ON -DQVO_SANITIZE=ON -DQVO_TESTS=ON -DQVO_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900 -LE soak
skipped+=$'\n'$(scripts/skipped.sh build/asan | sed 's/^/sanitizer build: /')

# What a user builds: Release with the default options, with either compiler.
for cc in gcc clang; do
  cxx=$([ "$cc" = gcc ] && echo g++ || echo clang++)
  echo "== Release build with $cc"
  cmake -S . -B "build/release-$cc" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVO_WERROR=ON \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc"
  cmake --build "build/release-$cc" -j "$jobs"
done

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets, ${fuzz_seconds} s each"
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVO_WERROR=ON -DQVO_FUZZ=ON -DQVO_TESTS=OFF -DQVO_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
  cmake --build build/fuzz -j "$jobs"
  fuzz/run.sh build/fuzz "$fuzz_seconds"
fi
echo "== all tests passed"
# What ctest calls "did not run", with the reason each case gave.
if [ -n "${skipped//$'\n'/}" ]; then
  echo "== skipped, each with the reason it gave"
  grep -v '^$' <<<"$skipped"
fi
