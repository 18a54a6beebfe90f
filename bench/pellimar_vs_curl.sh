#!/usr/bin/env bash
# Measures pellimar against the curl command line, both on the same libcurl:
#   1. a large download (1 GiB by default) from nginx on 127.0.0.1, the two
#      programs alternating, reporting each one's median and their ratio;
#   2. peak memory (maximum resident set, from GNU time) of that download,
#      beside each program's peak for a one-byte download: what a program
#      holds whatever it moves, so the difference between the two is what
#      the transfer itself costs; then where each program's resident memory
#      lies in the middle of the large download, by mapping (/proc/PID/smaps);
#   3. start-up: `pellimar -jovalin` against `curl --version`, with hyperfine.
#
#   bench/pellimar_vs_curl.sh BUILD_DIR [SIZE_MIB [RUNS]]
#
# BUILD_DIR is an optimised build folder, like the other benchmarks' (for
# example build/bench, after `ninja -C build/bench pellimar`); the script
# neither builds nor installs anything. Both programs write the body to
# /dev/null, so the figures are of the transfer, not of the disk.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SIZE_MIB [RUNS]]" >&2
  exit 2
fi
build="$1"
size_mib="${2:-1024}"
runs="${3:-7}"
pellimar="$build/quarlo_filetransfer_plugins/pellimar"
if [ ! -x "$pellimar" ]; then
  echo "$pellimar is missing: build it first (ninja -C $build pellimar)" >&2
  exit 2
fi

work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root"
echo "making a ${size_mib} MiB file..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/root/large.bin"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$port; root $work/root; }
}
CONF
nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break || sleep 0.05
done
url="http://127.0.0.1:$port/large.bin"
# Warm the page cache so that neither program pays for the first read.
cat "$work/root/large.bin" > /dev/null

now_ns() { date +%s%N; }
pellimar_times=()
curl_times=()
for i in $(seq "$runs"); do
  t0=$(now_ns); "$pellimar" "$url" /dev/null > "$work/record.txt"; t1=$(now_ns)
  grep -q '^TransferSuccess = true' "$work/record.txt" || { cat "$work/record.txt"; exit 1; }
  curl -s -f -o /dev/null "$url"; t2=$(now_ns)
  pellimar_times+=($(( (t1 - t0) / 1000000 )))
  curl_times+=($(( (t2 - t1) / 1000000 )))
  echo "run $i: pellimar ${pellimar_times[-1]} ms, curl ${curl_times[-1]} ms"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
pm=$(median "${pellimar_times[@]}")
cm=$(median "${curl_times[@]}")
echo
echo "download of ${size_mib} MiB from nginx on 127.0.0.1, ${runs} alternating runs each:"
awk -v p="$pm" -v c="$cm" -v mib="$size_mib" 'BEGIN {
  printf "  pellimar median %.0f ms (%.0f MiB/s)\n", p, mib * 1000 / p
  printf "  curl     median %.0f ms (%.0f MiB/s)\n", c, mib * 1000 / c
  printf "  ratio pellimar/curl %.3f\n", p / c
}'


# Peak memory, in KiB, of one run of a command (its output discarded).
peak_kib() { /usr/bin/time -f %M -o "$work/rss" "$@" > /dev/null 2>&1; cat "$work/rss"; }
head -c 1 /dev/urandom > "$work/root/one.bin"
small="http://127.0.0.1:$port/one.bin"
p_dl=$(peak_kib "$pellimar" "$url" /dev/null)
c_dl=$(peak_kib curl -s -f -o /dev/null "$url")
p_one=$(peak_kib "$pellimar" "$small" /dev/null)
c_one=$(peak_kib curl -s -f -o /dev/null "$small")
echo
echo "peak memory (maximum resident set):"
awk -v pd="$p_dl" -v cd="$c_dl" -v po="$p_one" -v co="$c_one" -v mib="$size_mib" 'BEGIN {
  printf "  download of %d MiB   pellimar %5.1f MB   curl %5.1f MB   difference %4.1f MB\n", mib, pd / 1000, cd / 1000, (pd - cd) / 1000
  printf "  download of 1 byte   pellimar %5.1f MB   curl %5.1f MB   difference %4.1f MB\n", po / 1000, co / 1000, (po - co) / 1000
}'

# Resident memory by mapping, read half-way through the large download:
# the program's own image, each shared library, the heap and the rest.
resident_by_mapping() {
  "$@" > /dev/null 2>&1 &
  local pid=$!
  sleep 0.4
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anonymous]"); sub(".*/", "", name) }
       /^Rss:/ { kib[name] += $2 }
       END { for (n in kib) if (kib[n] >= 64) printf "    %-28s %6.1f MB\n", n, kib[n] / 1000 }' \
      "/proc/$pid/smaps" | sort -k2 -n -r
  wait "$pid"
}
echo
echo "  pellimar, resident by mapping during the large download:"
resident_by_mapping "$pellimar" "$url" /dev/null
echo "  curl, resident by mapping during the large download:"
resident_by_mapping curl -s -f -o /dev/null "$url"

echo
echo "start-up:"
hyperfine -N --warmup 20 --runs 300 "$pellimar -jovalin" "curl --version"
