#!/usr/bin/env bash
# Installs what is missing, builds the default preset and runs the whole test
# suite (the `slow` erase tests included). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default "$@"
