#!/usr/bin/env bash
# Times whole runs of VornAnalyserAMF against a simple librtmp-based
# decode-and-print program (bench/rtmp_print.cpp) on the same 64 MiB of
# AMF0: whole sample messages (commands and metadata) repeated, leaving out
# the samples that are mostly one long string. Prints the median and fastest
# of RUNS (default 9) runs of each, made in turn on core CORE (default 1),
# and the peak resident set of each program.
# Usage: [RUNS=n] [CORE=c] bench/amf_e2e.sh BUILD_DIR
#        (configured with -DVORN_BUILD_BENCH=ON)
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

# Runs of the two programs in turn, each pinned to the same core (CORE,
# default 1): the median and fastest wall time of each (seconds, from
# bash's clock) and the peak resident set (KiB, from /usr/bin/time). The
# machine may be shared, so the ratio compares runs made side by side.
runs=${RUNS:-9}
core=${CORE:-1}
TIMEFORMAT=%3R
wall() {
  { time taskset -c "$core" "$1" < "$buf" 2>/dev/null >/dev/null; } 2>&1
}
rss() {
  /usr/bin/time -f "%M" -o "$work/t" taskset -c "$core" "$1" < "$buf" 2>/dev/null >/dev/null
  cat "$work/t"
}
stats() {  # median and fastest of the numbers on standard input
  sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)], a[1]}'
}
: > "$work/a"
: > "$work/p"
for ((k = 0; k < runs; k++)); do
  wall "$amf" >> "$work/a"
  wall "$peer" >> "$work/p"
done
read -r at amin <<< "$(stats < "$work/a")"
read -r pt pmin <<< "$(stats < "$work/p")"
ar=$(rss "$amf")
pr=$(rss "$peer")
mb=$(awk "BEGIN{print $size / 1048576}")
echo "input: $mb MiB, rendering: $(awk "BEGIN{print $out / 1048576}") MiB, outputs $same"
awk -v mb="$mb" -v t="$at" -v m="$amin" -v r="$ar" -v size="$size" 'BEGIN{printf "VornAnalyserAMF: median %.3f s (fastest %.3f), %.1f MiB/s, peak RSS %.1f MiB (%.2fx input)\n", t, m, mb / t, r / 1024, r * 1024 / size}'
awk -v mb="$mb" -v t="$pt" -v m="$pmin" -v r="$pr" -v size="$size" 'BEGIN{printf "rtmp_print:      median %.3f s (fastest %.3f), %.1f MiB/s, peak RSS %.1f MiB (%.2fx input)\n", t, m, mb / t, r / 1024, r * 1024 / size}'
awk -v a="$at" -v p="$pt" -v am="$amin" -v pm="$pmin" 'BEGIN{printf "speed ratio: %.2fx of medians (%.2fx of the fastest)\n", p / a, pm / am}'

# Memory on hostile input: one strict array of 64 Mi one-byte Nulls, a tree
# of some 70 times its size if it were built.
hostile="$work/nulls.amf0"
{ printf '\x0a\x04\x00\x00\x00'; head -c $((64 * 1024 * 1024)) /dev/zero | tr '\0' '\5'; } > "$hostile"
/usr/bin/time -f "%e %M" -o "$work/t" taskset -c "$core" "$amf" < "$hostile" 2>/dev/null >/dev/null
read -r t m < "$work/t"
awk -v t="$t" -v r="$m" -v size="$(stat -c %s "$hostile")" 'BEGIN{printf "VornAnalyserAMF on 64 MiB of Nulls: %.3f s, peak RSS %.1f MiB (%.2fx input)\n", t, r / 1024, r * 1024 / size}'
