#!/usr/bin/env bash
# Times whole runs of VornOutFLV against the peers doing the same work the
# way their users run them, on media that ffmpeg makes here:
#  1. container file to FLV on /dev/null, against `ffmpeg -i in.flv -c copy
#     -f flv -` on the same media, at three lengths (1x, 4x, 16x);
#  2. 64 curl viewers of one file over loopback, against Debian's nginx
#     serving the same FLV bytes as a static file (started here on a
#     loopback port with a configuration of its own, stopped after), with
#     the server's memory per viewer.
# Prints each figure with the peer's from the same run.
# Usage: bench/out_flv_e2e.sh BUILD_DIR [BASE_MB]   (BASE_MB: the 1x size, default 25)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [BASE_MB]}
base_mb=${2:-25}
out="$build/VornOutFLV"
in="$build/VornInFLV"
for p in "$out" "$in"; do
  [ -x "$p" ] || { echo "missing $p: build VornInFLV and VornOutFLV first" >&2; exit 1; }
done
for p in ffmpeg curl nginx; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "missing $p" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

size_of() { stat -c %s "$1"; }
# Best wall time (seconds) of three runs of a command line.
best_of() {
  local best=""
  for _ in 1 2 3; do
    local s e t
    s=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    e=$(date +%s.%N)
    t=$(awk -v s="$s" -v e="$e" 'BEGIN{print e - s}')
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}

# Clips of two shapes, then longer files made by looping them without
# re-encoding: high-bitrate 720p (large packets, where copying bytes
# counts) and low-bitrate 320x240 (small packets, where the cost per packet
# counts). Both H.264 with B-frames and AAC.
make_clip() {  # make_clip NAME SIZE BITRATE
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$2:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 20 \
    -c:v libx264 -preset ultrafast -bf 2 -g 50 -b:v "$3" -maxrate "$3" -bufsize "$3" \
    -pix_fmt yuv420p -c:a aac -b:a 96k -f flv "$work/$1.flv"
}
make_len() {  # make_len CLIP NAME MB
  local clip loops
  clip=$(size_of "$work/$1.flv")
  loops=$(( ($3 * 1048576 + clip - 1) / clip - 1 ))
  ffmpeg -v error -y -stream_loop "$loops" -i "$work/$1.flv" -c copy -f flv "$work/$2.flv"
  "$in" -s "bench_$2_$$" "$work/$2.flv" -o "$work/$2.qxsc" 2>/dev/null
}
make_clip hd 1280x720 8M
make_clip small 320x240 300k

echo "== container file to FLV on /dev/null, against ffmpeg -c copy"
for shape in hd small; do
  if [ "$shape" = hd ]; then mb=$base_mb; else mb=$(( (base_mb + 4) / 5 )); fi
  for mult in 1 4 16; do
    name="$shape-x$mult"
    make_len "$shape" "$name" $((mb * mult))
    bytes=$(size_of "$work/$name.flv")
    packets=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$work/$name.flv" | awk '{s += $1} END {print s}')
    ours=$(best_of "$out" "$work/$name.qxsc" -o /dev/null)
    peer=$(best_of ffmpeg -v error -i "$work/$name.flv" -c copy -f flv -y /dev/null)
    awk -v n="$name" -v b="$bytes" -v k="$packets" -v o="$ours" -v p="$peer" 'BEGIN{
      mb = b / 1048576
      printf "%s (%.0f MiB of FLV, %d packets): VornOutFLV %.3f s, %.0f MiB/s; ffmpeg -c copy %.3f s, %.0f MiB/s; ratio %.2fx\n",
             n, mb, k, o, mb / o, p, mb / p, p / o }'
    rm -f "$work/$name.flv" "$work/$name.qxsc" "$work/$name.qxsc.qxsh"
  done
done

echo "== 64 viewers over loopback, against nginx serving the same bytes as a static file"
make_len hd big 100
mkdir -p "$work/www"
"$out" "$work/big.qxsc" -o "$work/www/big.flv" 2>/dev/null
rm -f "$work/big.flv"
flv_bytes=$(size_of "$work/www/big.flv")
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# All 64 at once; wall time until the last has its bytes.
viewers() {  # viewers URL
  local s e pids=()
  s=$(date +%s.%N)
  for i in $(seq 1 64); do curl -s -o /dev/null "$1" & pids+=($!); done
  wait "${pids[@]}"
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN{print e - s}'
}

port=$(free_port)
"$out" "$work/big.qxsc" --port "$port" --interface 127.0.0.1 2>/dev/null &
server_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/x.txt" && break; sleep 0.05; done
rss_before=$(awk '/VmRSS/{print $2}' "/proc/$server_pid/status")
# Memory while all 64 are being served: sampled during the run.
( peak=0; while kill -0 "$server_pid" 2>/dev/null; do
    r=$(awk '/VmRSS/{print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)
    [ "${r:-0}" -gt "$peak" ] && peak=$r && echo "$peak" > "$work/peak"
    sleep 0.02
  done ) &
sampler=$!
ours=$(viewers "http://127.0.0.1:$port/big.flv")
ours2=$(viewers "http://127.0.0.1:$port/big.flv")
awk "BEGIN{exit !($ours2 < $ours)}" && ours=$ours2
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
server_pid=""
wait "$sampler" 2>/dev/null || true
peak=$(cat "$work/peak" 2>/dev/null || echo "$rss_before")

nport=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  types { video/x-flv flv; }
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
EOF
chmod -R a+rX "$work"
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;" &
nginx_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$nport/" && break; sleep 0.05; done
cmp -s <(curl -s "http://127.0.0.1:$nport/big.flv") "$work/www/big.flv" || echo "nginx gives other bytes!"
peer=$(viewers "http://127.0.0.1:$nport/big.flv")
peer2=$(viewers "http://127.0.0.1:$nport/big.flv")
awk "BEGIN{exit !($peer2 < $peer)}" && peer=$peer2
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""

awk -v b="$flv_bytes" -v o="$ours" -v p="$peer" -v r0="$rss_before" -v r1="$peak" 'BEGIN{
  total = 64 * b / 1048576
  printf "64 x %.0f MiB: VornOutFLV %.2f s, %.0f MiB/s aggregate; nginx %.2f s, %.0f MiB/s; ratio %.2fx\n",
         b / 1048576, o, total / o, p, total / p, p / o
  printf "VornOutFLV memory: %.1f MiB idle, %.1f MiB peak with 64 viewers: %.0f KiB per viewer\n",
         r0 / 1024, r1 / 1024, (r1 - r0) / 64 }'
