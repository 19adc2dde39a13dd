#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a consumer
# against it with find_package and with pkg-config (shared or static, as
# built); then, for the static form, builds the checkout as a subproject.
# Arguments: build dir, source dir, extra flags, programs (";"-separated).
set -euo pipefail
build=$1 src=$2 flags=${3:-} programs=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in include/vorn/vorn.h include/vorn/json.h lib/cmake/vorn/vornConfig.cmake \
         lib/cmake/vorn/vornConfigVersion.cmake lib/pkgconfig/vorn.pc; do
  [ -e "$tmp/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
if [ -e "$tmp/prefix/lib/libvorn.so" ]; then
  # The link name points at the SONAME, which points at the versioned file.
  soname=$(readelf -d "$tmp/prefix/lib/libvorn.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [[ "$soname" == libvorn.so.[0-9]* ]] || { echo "SONAME without a version: $soname"; exit 1; }
  [ "$(readlink "$tmp/prefix/lib/libvorn.so")" = "$soname" ] || { echo "bad link name"; exit 1; }
  [[ "$(readlink "$tmp/prefix/lib/$soname")" == "$soname".* ]] || { echo "bad SONAME link"; exit 1; }
  [ ! -e "$tmp/prefix/lib/libvorn.a" ] || { echo "both forms installed"; exit 1; }
else
  [ -e "$tmp/prefix/lib/libvorn.a" ] || { echo "not installed: lib/libvorn.a"; exit 1; }
fi
IFS=';' read -r -a progs <<<"$programs"
for p in "${progs[@]}"; do
  if [ -e "$src/man/$p.1" ] && [ ! -e "$tmp/prefix/share/man/man1/$p.1" ]; then
    echo "not installed: share/man/man1/$p.1"
    exit 1
  fi
done
"$src/test/consumer/check.sh" "$tmp/prefix" "$tmp" "$flags" "$programs"
if [ -e "$tmp/prefix/lib/libvorn.so" ]; then
  # A subproject builds its own library, the same whatever form this tree
  # has: the static builds test it.
  echo "install of the shared form works"
  exit 0
fi

cmake -S "$src/test/consumer" -B "$tmp/sub" -DMODE=subproject -DVORN_CHECKOUT="$src" \
  -DVORN_PROGRAMS="$programs" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$tmp/sub" -j4 --target consumer "${progs[@]}" >/dev/null
"$tmp/sub/consumer"
echo "install and subproject use work"
