#!/usr/bin/env bash
# Builds the consumer against an installed vorn under PREFIX, once with
# find_package and once with pkg-config, and runs both; then checks that
# each named program finds every library it needs. A shared libvorn is
# found through LD_LIBRARY_PATH, as the prefix need not be a system one.
# Arguments: prefix, work dir, compiler flags, programs (";"-separated).
set -euo pipefail
prefix=$1 work=$2 flags=$3 programs=$4
here=$(cd "$(dirname "$0")" && pwd)
libdir=$(dirname "$(find "$prefix" -name vorn.pc -path '*/pkgconfig/*' | head -n 1)")/..
libdir=$(cd "$libdir" && pwd)
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
shared=
[ -e "$libdir/libvorn.so" ] && shared=1

cmake -S "$here" -B "$work/pkg" -DMODE=package -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/pkg" >/dev/null
"$work/pkg/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $flags "$here/consumer.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs vorn)
"$work/pc-consumer"

for exe in "$work/pkg/consumer" "$work/pc-consumer"; do
  if [ -n "$shared" ] && ! readelf -d "$exe" | grep -q "NEEDED.*\[libvorn\.so\."; then
    echo "$exe does not use the shared library"
    exit 1
  fi
done
IFS=';' read -r -a progs <<<"$programs"
for p in "${progs[@]}"; do
  [ -x "$prefix/bin/$p" ] || { echo "not installed: bin/$p"; exit 1; }
  if ldd "$prefix/bin/$p" | grep "not found"; then
    echo "bin/$p misses a library"
    exit 1
  fi
done
