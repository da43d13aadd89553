#!/usr/bin/env bash
# End-to-end throughput of a tunnel: wrk as the public client, nginx serving static files on
# loopback as the local server, and lumbro-relay + lumbro in between. Prints requests per second,
# p50/p99 latency (direct and through the tunnel, with the spread over the repeats), the
# tunnel/direct ratio, the relay's and the client's CPU time per 1,000 requests, and the
# client's peak memory with 64 requests of 1 MiB in flight.
#
#   bench/relay_e2e.sh [BUILD_DIR]     (REPEATS=3 SECONDS_PER_RUN=5 by default)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${1:-${BUILD:-build-bench}}"
RELAY="$BUILD/lumbro-relay"
LUMBRO="$BUILD/lumbro"
REPEATS="${REPEATS:-3}"
SECS="${SECONDS_PER_RUN:-5}"
SIZES=(1k 64k 1m)
CONNS=(16 64)
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "relay_e2e: $tool is missing (scripts/install-deps)"; exit 1; }
done
for bin in "$RELAY" "$LUMBRO"; do [ -x "$bin" ] || { echo "relay_e2e: $bin is missing"; exit 1; }; done
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d -t lumbro-bench.XXXXXX)"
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
  echo "relay_e2e: timed out waiting for \"$2\" in $1" >&2; cat "$1" >&2; return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Static files of the three sizes.
mkdir -p "$work/www" "$work/nginx"
# nginx workers may run as another user (www-data when started by root).
chmod 755 "$work" "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k"
head -c 65536 /dev/urandom >"$work/www/64k"
head -c 1048576 /dev/urandom >"$work/www/1m"
chmod 644 "$work/www/"*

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
  keepalive_requests 1000000;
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
# The access log goes to a file, as a deployed relay's would.
LUMBRO_RELAY_TOKENS="$token" NO_COLOR=1 "$RELAY" --listen 127.0.0.1:0 --max-in-flight 1024 >"$work/relay.log" 2>&1 &
relay_pid=$!
pids+=($relay_pid)
relay_url="$(wait_for_line "$work/relay.log" '^Listening on ' | sed 's/^Listening on //')"

export HOME="$work/home" NO_COLOR=1
unset XDG_CONFIG_HOME LUMBRO_LOG || true
mkdir -p "$HOME"
"$LUMBRO" login --token "$token" --server "$relay_url" >/dev/null
"$LUMBRO" http "$nginx_port" --name bench >"$work/client.log" 2>&1 </dev/null &
client_pid=$!
pids+=($client_pid)
wait_for_line "$work/client.log" '^Forwarding ' >/dev/null
tunnel_url="$relay_url/bench"
direct_url="http://127.0.0.1:$nginx_port"

# Every byte intact through the tunnel.
for size in "${SIZES[@]}"; do
  curl -sS "$tunnel_url/$size" -o "$work/got"
  cmp -s "$work/got" "$work/www/$size" || { echo "relay_e2e: $size differs through the tunnel:"; head -c 300 "$work/got"; cat "$work/client.log"; exit 1; }
done
echo "bodies intact through the tunnel: ${SIZES[*]}"

cat >"$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %.1f %.1f %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
EOF

# One wrk run: prints "rps p50_us p99_us errors relay_ticks client_ticks".
measure() {
  local url="$1" conns="$2" r0 c0 line
  r0="$(cpu_ticks $relay_pid)"; c0="$(cpu_ticks $client_pid)"
  line="$(wrk -t2 -c"$conns" -d"${SECS}s" --timeout 10s -s "$work/report.lua" "$url" | grep '^RESULT')"
  read -r _ reqs dur p50 p99 errs <<<"$line"
  echo "$(awk -v r="$reqs" -v d="$dur" 'BEGIN{printf "%.0f", r / (d / 1e6)}') $p50 $p99 $errs $(( $(cpu_ticks $relay_pid) - r0 )) $(( $(cpu_ticks $client_pid) - c0 )) $reqs"
}

# mean and spread (min-max) of a column of numbers.
stats() { awk '{s+=$1; if(NR==1||$1<mn)mn=$1; if(NR==1||$1>mx)mx=$1} END{printf "%.0f (%.0f-%.0f)", s/NR, mn, mx}'; }

ticks_per_sec="$(getconf CLK_TCK)"
printf "\n%-5s %-4s | %-24s %-18s %-18s | %-24s %-18s %-18s | %-6s | %-13s %-13s\n" size conn \
  "direct req/s" "p50 us" "p99 us" "tunnel req/s" "p50 us" "p99 us" ratio "relay ms/1k" "client ms/1k"
for size in "${SIZES[@]}"; do
  for conns in "${CONNS[@]}"; do
    : >"$work/direct"; : >"$work/tunnel"
    for _ in $(seq 1 "$REPEATS"); do
      measure "$direct_url/$size" "$conns" >>"$work/direct"
      measure "$tunnel_url/$size" "$conns" >>"$work/tunnel"
    done
    d_rps="$(awk '{print $1}' "$work/direct" | stats)"; t_rps="$(awk '{print $1}' "$work/tunnel" | stats)"
    ratio="$(paste "$work/direct" "$work/tunnel" | awk '{d+=$1; t+=$8} END{printf "%.2f", t/d}')"
    relay_ms="$(awk -v hz="$ticks_per_sec" '{t+=$5; n+=$7} END{printf "%.3f", t/hz*1000/n*1000}' "$work/tunnel")"
    client_ms="$(awk -v hz="$ticks_per_sec" '{t+=$6; n+=$7} END{printf "%.3f", t/hz*1000/n*1000}' "$work/tunnel")"
    errors="$(awk '{e+=$4} END{print e}' "$work/tunnel")"
    printf "%-5s %-4s | %-24s %-18s %-18s | %-24s %-18s %-18s | %-6s | %-13s %-13s%s\n" "$size" "$conns" \
      "$d_rps" "$(awk '{print $2}' "$work/direct" | stats)" "$(awk '{print $3}' "$work/direct" | stats)" \
      "$t_rps" "$(awk '{print $2}' "$work/tunnel" | stats)" "$(awk '{print $3}' "$work/tunnel" | stats)" \
      "$ratio" "$relay_ms" "$client_ms" "$([ "$errors" != 0 ] && echo "  ($errors errors)")"
  done
done

# Peak memory of the client with 64 requests of 1 MiB in flight (its lifetime peak, so far the
# largest load it has seen).
wrk -t2 -c64 -d"${SECS}s" --timeout 10s "$tunnel_url/1m" >/dev/null
hwm_kb="$(awk '/VmHWM/{print $2}' "/proc/$client_pid/status")"
echo
echo "client peak memory (VmHWM): $((hwm_kb / 1024)) MiB; 64 x 1 MiB in flight = 64 MiB ($(awk -v k="$hwm_kb" 'BEGIN{printf "%.1f", k/1024/64}')x)"
echo "relay peak memory (VmHWM):  $(( $(awk '/VmHWM/{print $2}' "/proc/$relay_pid/status") / 1024 )) MiB"
