#!/usr/bin/env bash
# Times whole runs of VornAnalyserAMF against a simple librtmp-based
# decode-and-print program (bench/rtmp_print.cpp) on the same 64 MiB of
# AMF0: whole sample messages (commands and metadata) repeated, leaving out
# the samples that are mostly one long string. Prints the best of a few runs
# and the peak resident set of each program.
# Usage: bench/amf_e2e.sh BUILD_DIR   (configured with -DVORN_BUILD_BENCH=ON)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
here=$(cd "$(dirname "$0")/.." && pwd)
amf="$build/VornAnalyserAMF"
peer="$build/bench/rtmp_print"
for p in "$amf" "$peer"; do
  [ -x "$p" ] || { echo "missing $p: build VornAnalyserAMF and rtmp_print first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Whole sample messages repeated to at least 64 MiB, as in bench/amf_bench.cpp.
one="$work/one.amf0"
: > "$one"
for f in $(ls "$here"/test/data/amf0/*.amf0 | sort); do
  case "$(basename "$f")" in rtmp_strings.amf0|ffmpeg_h264_many_tags.amf0) continue ;; esac
  cat "$f" >> "$one"
done
buf="$work/buffer.amf0"
: > "$buf"
target=$((64 * 1024 * 1024))
while [ "$(stat -c %s "$buf")" -lt "$target" ]; do
  cat "$one" "$one" "$one" "$one" "$one" "$one" "$one" "$one" >> "$buf"
  [ "$(stat -c %s "$buf")" -lt $((target / 64)) ] || break
done
while [ "$(stat -c %s "$buf")" -lt "$target" ]; do cat "$buf" "$buf" > "$work/b2"; mv "$work/b2" "$buf"; done
size=$(stat -c %s "$buf")

# The two programs must agree on what they print.
"$amf" < "$buf" 2> "$work/amf.txt"
"$peer" < "$buf" 2> "$work/peer.txt"
if cmp -s "$work/amf.txt" "$work/peer.txt"; then same=identical; else same=DIFFERENT; fi
out=$(stat -c %s "$work/amf.txt")
rm -f "$work/amf.txt" "$work/peer.txt"

# Best wall time of five runs (seconds) and the peak resident set (KiB).
measure() {
  local best="" rss=0
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f "%e %M" -o "$work/t" "$1" < "$buf" 2>/dev/null >/dev/null
    read -r t m < "$work/t"
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    [ "$m" -gt "$rss" ] && rss=$m
  done
  echo "$best $rss"
}
read -r at ar <<< "$(measure "$amf")"
read -r pt pr <<< "$(measure "$peer")"
mb=$(awk "BEGIN{print $size / 1048576}")
echo "input: $mb MiB, rendering: $(awk "BEGIN{print $out / 1048576}") MiB, outputs $same"
awk -v mb="$mb" -v t="$at" -v r="$ar" -v size="$size" 'BEGIN{printf "VornAnalyserAMF: %.3f s, %.1f MiB/s, peak RSS %.1f MiB (%.2fx input)\n", t, mb / t, r / 1024, r * 1024 / size}'
awk -v mb="$mb" -v t="$pt" -v r="$pr" -v size="$size" 'BEGIN{printf "rtmp_print:      %.3f s, %.1f MiB/s, peak RSS %.1f MiB (%.2fx input)\n", t, mb / t, r / 1024, r * 1024 / size}'
awk -v a="$at" -v p="$pt" 'BEGIN{printf "speed ratio: %.2fx\n", p / a}'

# Memory on hostile input: one strict array of 64 Mi one-byte Nulls, a tree
# of some 70 times its size if it were built.
hostile="$work/nulls.amf0"
{ printf '\x0a\x04\x00\x00\x00'; head -c $((64 * 1024 * 1024)) /dev/zero | tr '\0' '\5'; } > "$hostile"
/usr/bin/time -f "%e %M" -o "$work/t" "$amf" < "$hostile" 2>/dev/null >/dev/null
read -r t m < "$work/t"
awk -v t="$t" -v r="$m" -v size="$(stat -c %s "$hostile")" 'BEGIN{printf "VornAnalyserAMF on 64 MiB of Nulls: %.3f s, peak RSS %.1f MiB (%.2fx input)\n", t, r / 1024, r * 1024 / size}'
