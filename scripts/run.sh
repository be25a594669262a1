#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts the service
# on config/default.yaml (or the configuration given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target quillfen
exec ./build/release/quillfen --config "${1:-config/default.yaml}"
