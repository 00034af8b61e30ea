#!/usr/bin/env bash
# Installs what is missing, builds lunbridge, and runs every test: the whole
# suite on a normal build, then the unit tests again under ASan+UBSan, then
# the fuzz targets briefly (fuzz/), then the suites of the real-kernel test
# bed (test/vm), each in a QEMU guest.
# JOBS sets the build and test parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUNBRIDGE_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 600 -LE vm

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUNBRIDGE_SANITIZE=ON -DLUNBRIDGE_TESTS=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" -L unit --timeout 600

# Every fuzz target for a fixed number of inputs from its seed corpus.
JOBS=$jobs scripts/fuzz.sh --ci

# Four guests at a time (two virtual CPUs each) keep the bed's run short on a
# shared machine. A bed that cannot be prepared fails here: it is no pass.
# Verbose, so that the guests' step timings show for passing suites too.
ctest --test-dir build --output-on-failure --no-tests=error -V -j 4 -L vm --timeout 600
