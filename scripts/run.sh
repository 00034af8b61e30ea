#!/usr/bin/env bash
# Installs what is missing, builds lunbridge and starts it on a local Unix
# socket. Extra arguments go to lunbridge (for example --v=5).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUNBRIDGE_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target lunbridge

socket_dir=${LUNBRIDGE_SOCKET_DIR:-/tmp/lunbridge}
mkdir -p "$socket_dir"
exec build/cmd/lunbridge/lunbridge \
  --nodeid="${LUNBRIDGE_NODE_ID:-$(hostname)}" \
  --endpoint="unix://${socket_dir}/csi.sock" \
  --drivername="${LUNBRIDGE_DRIVER_NAME:-lunbridge.csi}" \
  "$@"
