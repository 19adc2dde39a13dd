#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a consumer
# against it with find_package and with pkg-config; then builds the
# checkout as a subproject. Arguments: build dir, source dir, extra flags.
set -euo pipefail
build=$1 src=$2 flags=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in include/vorn/vorn.h include/vorn/json.h lib/libvorn.a bin/VornAnalyserAMF \
         bin/VornAnalyserRAX lib/cmake/vorn/vornConfig.cmake \
         lib/cmake/vorn/vornConfigVersion.cmake lib/pkgconfig/vorn.pc; do
  [ -e "$tmp/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

cmake -S "$src/test/consumer" -B "$tmp/pkg" -DMODE=package -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$tmp/pkg" >/dev/null
"$tmp/pkg/consumer"

export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $flags "$src/test/consumer/consumer.cpp" -o "$tmp/pc-consumer" \
  $(pkg-config --cflags --libs vorn)
"$tmp/pc-consumer"

cmake -S "$src/test/consumer" -B "$tmp/sub" -DMODE=subproject -DVORN_CHECKOUT="$src" \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$tmp/sub" -j4 --target consumer VornAnalyserAMF VornAnalyserRAX >/dev/null
"$tmp/sub/consumer"
echo "install and subproject use work"
