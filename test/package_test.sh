#!/usr/bin/env bash
# Makes the Debian packages of a shared build with cpack, checks their
# names, contents and dependencies, unpacks them into a temporary root and
# builds and runs the consumer against that root with find_package and
# with pkg-config. Arguments: build dir, source dir, programs (";"-separated).
set -euo pipefail
build=$1 src=$2 programs=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out="$tmp/packages"
(cd "$build" && cpack -G DEB -B "$out" >"$tmp/cpack.log") || { cat "$tmp/cpack.log"; exit 1; }

soname=$(readelf -d "$build/libvorn.so" | sed -n 's/.*SONAME.*\[libvorn\.so\.\(.*\)\]/\1/p')
runtime=$(ls "$out"/libvorn"$soname"_*.deb)
dev=$(ls "$out"/libvorn-dev_*.deb)
tools=$(ls "$out"/vorn-tools_*.deb)
version=$(dpkg-deb -f "$runtime" Version)

# dpkg-shlibdeps found the system libraries; the split packages need
# their own library at exactly this version.
depends() { dpkg-deb -f "$1" Depends; }
for want in libc6 libstdc++6; do
  depends "$runtime" | grep -q "$want" || { echo "runtime lacks $want: $(depends "$runtime")"; exit 1; }
done
for pkg in "$dev" "$tools"; do
  depends "$pkg" | grep -qF "libvorn$soname (= $version)" ||
    { echo "$(basename "$pkg") does not need libvorn$soname $version: $(depends "$pkg")"; exit 1; }
done
depends "$tools" | grep -q libc6 || { echo "tools lack libc6: $(depends "$tools")"; exit 1; }

# Each file in its package: the runtime only the library itself.
if dpkg-deb -c "$runtime" | grep -v '/$' | grep -v "/libvorn\.so\.$soname"; then
  echo "the runtime package holds more than the library"
  exit 1
fi
dpkg-deb -c "$dev" | grep -q "/usr/include/vorn/vorn.h" || { echo "headers missing"; exit 1; }
dpkg-deb -c "$dev" | grep -q " -> libvorn\.so\.$soname" || { echo "link name missing"; exit 1; }

root="$tmp/root"
for pkg in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$pkg" "$root"; done
"$src/test/consumer/check.sh" "$root/usr" "$tmp" "" "$programs"
# A program from the package runs against the packaged library.
LD_LIBRARY_PATH="$root/usr/lib" "$root/usr/bin/VornAnalyserAMF" <"$src/samples/rtmp_connect.amf0" \
  2>&1 | grep -q "String  connect" || { echo "packaged VornAnalyserAMF fails"; exit 1; }
echo "packages $(basename "$runtime") $(basename "$dev") $(basename "$tools") work"
