#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop program with an
# emulated Velk Tank attached (no hardware needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target velk_demo
exec ./build/default/app/velk_demo
