#!/usr/bin/env bash
# The whole test suite: a -Werror build with every test; a shared build
# with the analyser, install and Debian package tests and the API
# reference; every test again under AddressSanitizer and
# UndefinedBehaviorSanitizer and under ThreadSanitizer; then each fuzz
# target for a while from its seed corpus. Fails when any step fails.
# FUZZ_SECONDS sets the time per fuzz target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}

echo "== build with -Werror and run all tests"
cmake -S . -B build/werror -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON -DVORN_BUILD_BENCH=ON >/dev/null
cmake --build build/werror -j"$jobs"
ctest --test-dir build/werror -j"$jobs" --output-on-failure --timeout 300

echo "== shared library: analyser, install and package tests; API reference"
# Only what runs against the shared form is built: the library, the
# programs and the analysers' tests; cpack, which the package test runs,
# then packages what is built instead of building every test first. The
# package test uses the Debian packages from an unpacked root.
cmake -S . -B build/shared -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON \
  -DBUILD_SHARED_LIBS=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build build/shared -j"$jobs" --target vorn_programs vorn_analyser_tests
ctest --test-dir build/shared -j"$jobs" --output-on-failure --timeout 300 \
  -R '^(Analyser|Install\.|Package\.)'
cmake --build build/shared --target docs docs-check
echo "API reference: build/shared/doc/html/index.html"

echo "== build with sanitizers and run all tests"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVORN_WERROR=ON -DVORN_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --output-on-failure --timeout 600

echo "== build with ThreadSanitizer and run all tests"
# A report fails its test at once (halt_on_error); lock-order reports show
# both stacks.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON -DVORN_TSAN=ON >/dev/null
cmake --build build/tsan -j"$jobs"
# This ThreadSanitizer cannot place its shadow memory when the kernel
# randomises mappings with more than 28 bits; the tests then run without
# that randomisation.
tsan_run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  tsan_run=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ${tsan_run[@]+"${tsan_run[@]}"} \
  ctest --test-dir build/tsan -j"$jobs" --output-on-failure --timeout 600

echo "== build fuzz targets with clang and run each for ${fuzz_seconds}s"
CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_FUZZ=ON \
  -DVORN_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs"
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target" _fuzz)
  work=build/fuzz/corpus-$name
  rm -rf "$work" && mkdir -p "$work"
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/ "$work" "fuzz/corpus/$name" 2>&1 | tail -n 3
done
echo "== all passed"
