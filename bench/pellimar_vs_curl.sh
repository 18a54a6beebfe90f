#!/usr/bin/env bash
# Measures pellimar against the curl command line, both on the same libcurl:
#   1. a large download (1 GiB by default) from nginx on 127.0.0.1, the two
#      programs alternating, reporting each one's median and their ratio;
#   2. peak memory (maximum resident set, from GNU time) of that download,
#      beside each program's peak for a one-byte download: what a program
#      holds whatever it moves, so the difference between the two is what
#      the transfer itself costs; then where each program's resident memory
#      lies in the middle of the large download, by mapping (/proc/PID/smaps);
#   3. start-up: `pellimar -jovalin` against `curl --version`, with hyperfine;
#   4. the large download into a file in the work folder (TMPDIR's disk):
#      pellimar writes it beside DEST, syncs it and renames it over DEST;
#      curl writes DEST and `sync DEST` then syncs it, the same work;
#   5. a resumed download into a file: through a relay that cuts every
#      reply to a request without a Range header half-way, so pellimar's
#      first attempt is cut and its second resumes (after the retry loop's
#      wait of a second), and `curl -o` is cut and `curl -C - -o` resumes.
#
#   bench/pellimar_vs_curl.sh BUILD_DIR [SIZE_MIB [RUNS]]
#
# BUILD_DIR is an optimised build folder, like the other benchmarks' (for
# example build/bench, after `ninja -C build/bench pellimar`); the script
# neither builds nor installs anything. In 1 to 3 both programs write the
# body to /dev/null, so the figures are of the transfer, not of the disk.
# With PELLIMAR_BEFORE set to another build's pellimar, 1, 4 and 5 time it
# too, alternating with the other two, and give the ratio of the two
# builds. With BENCH_CPUS set (for example 6,7), nginx, the relay and every
# timed program run on those cores only.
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
before="${PELLIMAR_BEFORE:-}"
pin=()
[ -n "${BENCH_CPUS:-}" ] && pin=(taskset -c "$BENCH_CPUS")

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
"${pin[@]}" nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break || sleep 0.05
done
url="http://127.0.0.1:$port/large.bin"
# Warm the page cache so that neither program pays for the first read.
cat "$work/root/large.bin" > /dev/null

now_ns() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
# A pellimar run whose record must say it succeeded.
run_pellimar() {
  local program="$1"; shift
  "${pin[@]}" "$program" "$@" > "$work/record.txt"
  grep -q '^TransferSuccess = true' "$work/record.txt" || { cat "$work/record.txt"; exit 1; }
}
# Times, in alternating rounds, pellimar (and the build before, when given)
# and curl doing the same work: "$1" names it, the functions do_pellimar
# PROGRAM and do_curl run one each, and check_output, when defined, checks
# what a run left.
compare() {
  local what="$1" p_times=() b_times=() c_times=() t0 t1
  for i in $(seq "$runs"); do
    t0=$(now_ns); do_pellimar "$pellimar"; t1=$(now_ns)
    p_times+=($(( (t1 - t0) / 1000000 ))); check_output
    if [ -n "$before" ]; then
      t0=$(now_ns); do_pellimar "$before"; t1=$(now_ns)
      b_times+=($(( (t1 - t0) / 1000000 ))); check_output
    fi
    t0=$(now_ns); do_curl; t1=$(now_ns)
    c_times+=($(( (t1 - t0) / 1000000 ))); check_output
    echo "run $i: pellimar ${p_times[-1]} ms${before:+, before ${b_times[-1]} ms}, curl ${c_times[-1]} ms"
  done
  local pm cm bm=""
  pm=$(median "${p_times[@]}")
  cm=$(median "${c_times[@]}")
  [ -n "$before" ] && bm=$(median "${b_times[@]}")
  echo
  echo "$what, ${runs} alternating runs each:"
  awk -v p="$pm" -v c="$cm" -v b="$bm" -v mib="$size_mib" 'BEGIN {
    printf "  pellimar median %.0f ms (%.0f MiB/s)\n", p, mib * 1000 / p
    if (b != "") printf "  before   median %.0f ms (%.0f MiB/s)\n", b, mib * 1000 / b
    printf "  curl     median %.0f ms (%.0f MiB/s)\n", c, mib * 1000 / c
    printf "  ratio pellimar/curl %.3f\n", p / c
    if (b != "") printf "  ratio pellimar/before %.3f\n", p / b
  }'
}
check_output() { :; }

do_pellimar() { run_pellimar "$1" "$url" /dev/null; }
do_curl() { "${pin[@]}" curl -s -f -o /dev/null "$url"; }
compare "download of ${size_mib} MiB from nginx on 127.0.0.1"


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
  # A small download may be over by then.
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anonymous]"); sub(".*/", "", name) }
       /^Rss:/ { kib[name] += $2 }
       END { for (n in kib) if (kib[n] >= 64) printf "    %-28s %6.1f MB\n", n, kib[n] / 1000 }' \
      "/proc/$pid/smaps" 2>/dev/null | sort -k2 -n -r || echo "    (over before it could be read)"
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

# 4. Into a file: every run replaces the file the one before it left.
dest="$work/dest.bin"
check_output() { [ "$(stat -c %s "$dest")" = "$((size_mib * 1024 * 1024))" ] || { echo "$dest is not whole" >&2; exit 1; }; }
do_pellimar() { run_pellimar "$1" "$url" "$dest"; }
do_curl() { "${pin[@]}" curl -s -f -o "$dest" "$url" && sync "$dest"; }
echo
compare "download of ${size_mib} MiB into a file, synced"
cmp "$dest" "$work/root/large.bin"

# 5. Resumed: the relay cuts the reply to every request without a Range
# header after half the file, and passes every other byte on both ways.
cat > "$work/relay.py" <<'RELAY'
import socket, sys, threading
listen_port, target_port, cut_at = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def pipe(source, sink, limit):
    sent, buffer = 0, bytearray(1 << 20)
    try:
        while limit is None or sent < limit:
            view = memoryview(buffer)[: len(buffer) if limit is None else min(len(buffer), limit - sent)]
            got = source.recv_into(view)
            if got == 0:
                break
            sink.sendall(view[:got])
            sent += got
    except OSError:
        pass
    for end in (source, sink):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def serve(client):
    server = socket.create_connection(("127.0.0.1", target_port))
    head = client.recv(65536)
    server.sendall(head)
    ranged = b"\r\nrange:" in head.lower()
    threading.Thread(target=pipe, args=(client, server, None), daemon=True).start()
    pipe(server, client, None if ranged else cut_at)

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", listen_port))
listener.listen(16)
print("ready", flush=True)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
RELAY
relay_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"${pin[@]}" python3 "$work/relay.py" "$relay_port" "$port" "$((size_mib * 1024 * 1024 / 2))" > "$work/relay.out" &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null; cleanup' EXIT
for _ in $(seq 100); do grep -q ready "$work/relay.out" && break || sleep 0.05; done
cut_url="http://127.0.0.1:$relay_port/large.bin"
do_pellimar() {
  run_pellimar "$1" "$cut_url" "$dest"
  grep -q '^TransferTries = 2' "$work/record.txt" || { cat "$work/record.txt"; exit 1; }
}
do_curl() {
  rm -f "$dest"
  "${pin[@]}" curl -s -o "$dest" "$cut_url" || true
  "${pin[@]}" curl -s -f -C - -o "$dest" "$cut_url" && sync "$dest"
}
echo
compare "download of ${size_mib} MiB cut half-way and resumed, into a file, synced"
cmp "$dest" "$work/root/large.bin"
