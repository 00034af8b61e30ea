#!/usr/bin/env bash
# Builds the benchmark (a bare gRPC server from the same proto, shared and
# static, and lunbench) with lunbridge as scripts/run.sh builds it, then
# prints every figure. Extra arguments go to lunbench (--rounds N,
# --starts N, --burst N, --bursts N, --burst-rounds N, --before PATH,
# --no-callgrind, --keep; --help says what each sets). Run as root for the
# controller burst. JOBS sets the build parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUNBRIDGE_TESTS=OFF -DLUNBRIDGE_BENCH=ON >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}" --target lunbridge bare_server_dynamic bare_server_static lunbench
exec build-bench/bench/lunbench \
  --lunbridge build-bench/cmd/lunbridge/lunbridge \
  --bare-dynamic build-bench/bench/bare_server_dynamic \
  --bare-static build-bench/bench/bare_server_static \
  "$@"
