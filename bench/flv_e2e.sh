#!/usr/bin/env bash
# Times whole runs of VornInFLV (FLV file -> container file) against
# `ffmpeg -i in.flv -c copy -f flv out.flv` (the same demux and rewrite, the
# way its users run it) and `cp` of the same bytes, on FLV files made by
# ffmpeg: two shapes (large video packets of a high-bitrate clip; small
# packets of a low-bitrate one) at 1x, 4x and 16x sizes (64 MiB to 1 GiB by
# default). The page cache is warm and every output is a new file; each
# figure is the best of five runs, with the peak resident set of the run.
# Usage: bench/flv_e2e.sh BUILD_DIR [BASE_MIB]   (BASE_MIB default 64)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [BASE_MIB]}
base=${2:-64}
vorn="$build/VornInFLV"
[ -x "$vorn" ] || { echo "missing $vorn: build VornInFLV first" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-/tmp}/vorn_flv_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One clip per shape, looped (without re-encoding) to each size.
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=sample_rate=48000 \
  -t 20 -c:v libx264 -preset ultrafast -crf 8 -g 60 -c:a aac -b:a 128k -f flv "$work/large.flv"
ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i sine=sample_rate=44100 \
  -t 60 -c:v libx264 -preset ultrafast -g 60 -b:v 100k -c:a aac -b:a 64k -f flv "$work/small.flv"

# Best wall time of five runs (s, from the clock around the run) and the
# largest peak resident set (KiB).
measure() {
  local out=$1
  shift
  local best="" rss=0
  for _ in 1 2 3 4 5; do
    rm -f "$out" "$out.qxsh"
    sync
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/t" "$@" > /dev/null 2>&1
    t1=$(date +%s%N)
    read -r m < "$work/t"
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.4f", (b - a) / 1e9}')
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    [ "$m" -gt "$rss" ] && rss=$m
  done
  rm -f "$out"
  echo "$best $rss"
}

printf "%-6s %6s %9s | %-21s | %-20s | %-13s | %6s %6s\n" shape MiB packets "VornInFLV s MiB/s RSS" \
  "ffmpeg -c copy s MiB/s" "cp s MiB/s" "xffm" "xcp"
for shape in large small; do
  clip="$work/$shape.flv"
  clipMiB=$(awk -v s="$(stat -c %s "$clip")" 'BEGIN{print s / 1048576}')
  for mult in 1 4 16; do
    want=$((base * mult))
    loops=$(awk -v w="$want" -v c="$clipMiB" 'BEGIN{n = int(w / c + 0.999); print (n > 0 ? n - 1 : 0)}')
    src="$work/src.flv"
    ffmpeg -v error -y -stream_loop "$loops" -i "$clip" -c copy -f flv "$src"
    cat "$src" > /dev/null
    mib=$(awk -v s="$(stat -c %s "$src")" 'BEGIN{printf "%.0f", s / 1048576}')
    read -r vt vr <<< "$(measure "$work/out.qxsc" "$vorn" -s bench "$src" -o "$work/out.qxsc")"
    "$vorn" -s bench "$src" -o "$work/out.qxsc"
    index=$(stat -c %s "$work/out.qxsc.qxsh")
    packets=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
      "$src" | awk '{n += $1} END{print n}')
    rm -f "$work/out.qxsc" "$work/out.qxsc.qxsh"
    read -r ft _ <<< "$(measure "$work/out.flv" ffmpeg -v error -y -i "$src" -c copy -f flv \
      "$work/out.flv")"
    read -r ct _ <<< "$(measure "$work/out.cp" cp "$src" "$work/out.cp")"
    awk -v shape="$shape" -v mib="$mib" -v n="$packets" -v vt="$vt" -v vr="$vr" -v ft="$ft" \
      -v ct="$ct" -v idx="$index" 'BEGIN{
        printf "%-6s %6d %9d | %6.3f %6.0f %5.1fM | %6.3f %6.0f       | %6.3f %6.0f | %5.2fx %5.2fx\n",
          shape, mib, n, vt, mib / vt, vr / 1024, ft, mib / ft, ct, mib / ct, ft / vt, ct / vt
        printf "       peak RSS %.1f MiB = %.1f MiB + index %.1f MiB (side file)\n",
          vr / 1024, vr / 1024 - idx / 1048576, idx / 1048576 }'
    rm -f "$src"
  done
done
