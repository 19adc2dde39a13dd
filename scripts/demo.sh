#!/usr/bin/env bash
# Builds everything and shows VornAnalyserAMF's rendering of a sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
build/release/VornAnalyserAMF < samples/rtmp_connect.amf0
