#!/usr/bin/env bash
# Visitors who give up on large downloads: lumbro-relay and lumbro between curl and nginx serving
# a 16 MiB file on loopback. ROUNDS rounds of VISITORS visitors each start the download at once
# and abort it after 50 ms. Prints the client's peak memory, the relay's memory before and after
# the rounds, and the throughput of clean downloads once the rounds are over (and the relay and
# the client idle again) against the same run on the fresh tunnel before them.
#
#   bench/abort_rounds.sh [BUILD_DIR]     (ROUNDS=10 VISITORS=12 CLEAN_DOWNLOADS=24 by default)
#
# Targets: client peak under 512 MiB, relay back near its start, throughput after the rounds
# within 10% of the fresh one.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${1:-${BUILD:-build-bench}}"
RELAY="$BUILD/lumbro-relay"
LUMBRO="$BUILD/lumbro"
ROUNDS="${ROUNDS:-10}"
VISITORS="${VISITORS:-12}"
CLEAN="${CLEAN_DOWNLOADS:-24}"
CLEAN_PARALLEL=4
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "abort_rounds: $tool is missing (scripts/install-deps)"; exit 1; }
done
for bin in "$RELAY" "$LUMBRO"; do [ -x "$bin" ] || { echo "abort_rounds: $bin is missing"; exit 1; }; done
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d -t lumbro-abort.XXXXXX)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for_line() {
  for _ in $(seq 1 200); do grep -m1 -E "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "abort_rounds: timed out waiting for \"$2\" in $1" >&2; cat "$1" >&2; return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Waits (up to 10 minutes) until the relay and the client have been idle for a second: the
# requests the visitors gave up on are still served (the client is never told), and the clean
# run after the rounds is measured once they are done.
settle() {
  local before after
  for _ in $(seq 1 600); do
    before=$(( $(cpu_ticks $relay_pid) + $(cpu_ticks $client_pid) ))
    sleep 1
    after=$(( $(cpu_ticks $relay_pid) + $(cpu_ticks $client_pid) ))
    [ $((after - before)) -le 2 ] && return 0
  done
  echo "abort_rounds: the relay and the client are still busy after 10 minutes" >&2
}
# Resident memory in MiB: the current size (VmRSS) or the peak so far (VmHWM).
mib() { awk -v f="$2:" '$1 == f {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }

mkdir -p "$work/www" "$work/nginx"
# nginx workers may run as another user (www-data when started by root).
chmod 755 "$work" "$work/www"
head -c $((16 << 20)) /dev/urandom >"$work/www/16m"
chmod 644 "$work/www/16m"

nginx_port="$(free_port)"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { }
  }
}
EOF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)

token="lmb_bench_$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
LUMBRO_RELAY_TOKENS="$token" NO_COLOR=1 "$RELAY" --listen 127.0.0.1:0 --max-in-flight 1024 >"$work/relay.log" 2>&1 &
relay_pid=$!
pids+=($relay_pid)
relay_url="$(wait_for_line "$work/relay.log" '^Listening on ' | sed 's/^Listening on //')"

export HOME="$work/home" NO_COLOR=1
unset XDG_CONFIG_HOME LUMBRO_LOG http_proxy HTTP_PROXY all_proxy ALL_PROXY || true
mkdir -p "$HOME"
"$LUMBRO" login --token "$token" --server "$relay_url" >/dev/null
"$LUMBRO" http "$nginx_port" --name abort >"$work/client.log" 2>&1 </dev/null &
client_pid=$!
pids+=($client_pid)
wait_for_line "$work/client.log" '^Forwarding ' >/dev/null
url="$relay_url/abort/16m"

curl -sS "$url" -o "$work/got"
cmp -s "$work/got" "$work/www/16m" || { echo "abort_rounds: the file differs through the tunnel"; cat "$work/client.log"; exit 1; }

# CLEAN downloads, CLEAN_PARALLEL at a time; prints MiB/s over the whole run and the failures.
clean_run() {
  local start end failed
  start="$(date +%s.%N)"
  seq 1 "$CLEAN" | xargs -P "$CLEAN_PARALLEL" -I{} \
    curl -s --max-time 60 -o /dev/null -w '%{http_code} %{size_download}\n' "$url" >"$work/clean"
  end="$(date +%s.%N)"
  failed="$(awk '$1 != 200 || $2 != 16777216' "$work/clean" | wc -l)"
  awk -v s="$start" -v e="$end" -v n="$CLEAN" -v f="$failed" \
    'BEGIN{printf "%.0f %d", n * 16 / (e - s), f}'
}

relay_startup="$(mib $relay_pid VmRSS)"
read -r fresh_rate fresh_failed <<<"$(clean_run)"
relay_start="$(mib $relay_pid VmRSS)"
client_start="$(mib $client_pid VmRSS)"

# Each visitor starts the download and gives up after 50 ms.
for _ in $(seq 1 "$ROUNDS"); do
  visitors=()
  for _ in $(seq 1 "$VISITORS"); do
    curl -s --max-time 0.05 -o /dev/null "$url" &
    visitors+=($!)
  done
  for pid in "${visitors[@]}"; do wait "$pid" 2>/dev/null || true; done
done
client_after_rounds="$(mib $client_pid VmRSS)"
settle_start="$(date +%s)"
settle
settled_in=$(( $(date +%s) - settle_start ))

read -r after_rate after_failed <<<"$(clean_run)"
settle
relay_end="$(mib $relay_pid VmRSS)"
client_end="$(mib $client_pid VmRSS)"
client_peak="$(mib $client_pid VmHWM)"

echo "$ROUNDS rounds of $VISITORS visitors aborting a 16 MiB download after 50 ms"
echo "client memory: peak $client_peak MiB (target < 512); $client_start MiB before the rounds, $client_after_rounds MiB right after them, $client_end MiB at the end"
echo "relay memory:  $relay_startup MiB after start-up, $relay_start MiB before the rounds, $relay_end MiB at the end"
echo "after the rounds the relay and the client were busy for another ${settled_in} s"
echo "clean downloads ($CLEAN x 16 MiB, $CLEAN_PARALLEL at a time): fresh $fresh_rate MiB/s ($fresh_failed failed), after the rounds $after_rate MiB/s ($after_failed failed), ratio $(awk -v a="$after_rate" -v f="$fresh_rate" 'BEGIN{printf "%.2f", a / f}')"
