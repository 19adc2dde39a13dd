#!/usr/bin/env bash
# Installs what building, testing, fuzzing and benchmarking need, when it is
# missing: with apt-get as root or through sudo, otherwise it names what is
# missing and fails.
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev
          librtmp-dev nlohmann-json3-dev libmsgpack-cxx-dev rapidjson-dev pkg-config time iproute2
          ffmpeg curl nginx-light doxygen dpkg-dev file libsimdjson-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  sudo=(sudo)
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq || true
"${sudo[@]}" apt-get install -y -qq "${missing[@]}"
