#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the client. At this
# stage it shows what the client library can already do with its argument.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)" --target rokva_demo
exec build/debug/tools/rokva_demo "$@"
