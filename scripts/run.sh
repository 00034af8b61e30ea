#!/usr/bin/env bash
# Installs what is missing, builds lunbridge and starts it on a local Unix
# socket, logging to standard error; it runs until stopped (Ctrl-C).
# Extra arguments go to lunbridge (for example --v=5 for the full call log).
# LUNBRIDGE_SOCKET_DIR, LUNBRIDGE_NODE_ID and LUNBRIDGE_DRIVER_NAME change
# the defaults; JOBS sets the build parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target lunbridge

socket_dir=${LUNBRIDGE_SOCKET_DIR:-/tmp/lunbridge}
mkdir -p "$socket_dir"
echo "lunbridge: serving CSI on unix://${socket_dir}/csi.sock" >&2
exec build/cmd/lunbridge/lunbridge \
  --nodeid="${LUNBRIDGE_NODE_ID:-$(uname -n)}" \
  --endpoint="unix://${socket_dir}/csi.sock" \
  --drivername="${LUNBRIDGE_DRIVER_NAME:-lunbridge.csi}" \
  "$@"
