#!/usr/bin/env bash
# End-to-end throughput of a tunnel: wrk as the public client, nginx serving static files on
# loopback as the local server, side by side in one run:
#   direct    wrk to nginx
#   proxy     a second nginx as a reverse proxy in front of the first (what one hop costs)
#   frames    lumbro-relay --no-streams + lumbro: every answer one JSON frame
#   streams   lumbro-relay + lumbro carrying HTTP as streams (the default between our programs)
#   baseline  as frames (as streams with BASELINE_MODE=streams), with the client BASELINE_LUMBRO
#             and the relay BASELINE_RELAY name (other builds, for before/after); only when one
#             of them is set
# Prints requests per second and p50/p99 latency (mean and spread over the repeats), the ratio to
# direct, and CPU time per request of the proxy (nginx's worker, or the relay) and of the client;
# then the clients' peak memory with 64 requests of 1 MiB in flight, and the latency of small
# requests on a streams tunnel that carries a 1 GiB download.
#
#   bench/relay_e2e.sh [BUILD_DIR]     (REPEATS=3 SECONDS_PER_RUN=5 by default;
#                                        BENCH_SIZES="1k 64k 1m" BENCH_CONNS="16 64" pick the cases)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${1:-${BUILD:-build-bench}}"
RELAY="$BUILD/lumbro-relay"
LUMBRO="$BUILD/lumbro"
REPEATS="${REPEATS:-3}"
SECS="${SECONDS_PER_RUN:-5}"
read -r -a SIZES <<<"${BENCH_SIZES:-1k 64k 1m}"
read -r -a CONNS <<<"${BENCH_CONNS:-16 64}"
PATHS=(direct proxy frames streams)
BASELINE=
if [ -n "${BASELINE_LUMBRO:-}${BASELINE_RELAY:-}" ]; then
  BASELINE=yes
  BASELINE_LUMBRO="${BASELINE_LUMBRO:-$LUMBRO}"
  BASELINE_RELAY="${BASELINE_RELAY:-$RELAY}"
  for bin in "$BASELINE_LUMBRO" "$BASELINE_RELAY"; do [ -x "$bin" ] || { echo "relay_e2e: $bin is missing"; exit 1; }; done
  case "${BASELINE_MODE:-frames}" in
    frames) baseline_flags=(--no-streams) ;;
    streams) baseline_flags=() ;;
    *) echo "relay_e2e: BASELINE_MODE is frames or streams"; exit 1 ;;
  esac
  PATHS+=(baseline)
fi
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
mkdir -p "$work/www" "$work/nginx" "$work/proxy"
# nginx workers may run as another user (www-data when started by root).
chmod 755 "$work" "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k"
head -c 65536 /dev/urandom >"$work/www/64k"
head -c 1048576 /dev/urandom >"$work/www/1m"
truncate -s 1G "$work/www/1g"
chmod 644 "$work/www/"*

# nginx_conf DIR BODY: a one-worker nginx whose http block holds BODY.
nginx_conf() {
  cat >"$1/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  keepalive_requests 1000000;
$2
}
EOF
}

nginx_port="$(free_port)"
nginx_conf "$work/nginx" "  server { listen 127.0.0.1:$nginx_port; root $work/www; location / { } }"
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)

# The reverse proxy, with keep-alive connections to the server as a tunnel client keeps them.
proxy_port="$(free_port)"
nginx_conf "$work/proxy" "  upstream app { server 127.0.0.1:$nginx_port; keepalive 64; }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header X-Forwarded-For \$remote_addr;
    }
  }"
"$NGINX" -p "$work/proxy" -c "$work/proxy/nginx.conf" -e "$work/proxy/error.log" &
proxy_master=$!
pids+=($proxy_master)

token="lmb_bench_$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
export NO_COLOR=1
unset XDG_CONFIG_HOME LUMBRO_LOG || true

# start_tunnel NAME CLIENT RELAY [RELAY FLAGS...]: a relay and a client of its own (each client in a
# HOME of its own); sets NAME_relay, NAME_client (process ids) and NAME_url. The access log goes
# to a file, as a deployed relay's would.
start_tunnel() {
  local name="$1" client="$2" relay="$3" url pid
  shift 3
  LUMBRO_RELAY_TOKENS="$token" "$relay" --listen 127.0.0.1:0 --max-in-flight 1024 "$@" >"$work/relay-$name.log" 2>&1 &
  pid=$!
  pids+=($pid)
  printf -v "${name}_relay" %s "$pid"
  url="$(wait_for_line "$work/relay-$name.log" '^Listening on ' | sed 's/^Listening on //')"
  mkdir -p "$work/home-$name"
  HOME="$work/home-$name" "$client" login --token "$token" --server "$url" >/dev/null
  HOME="$work/home-$name" "$client" http "$nginx_port" --name bench >"$work/client-$name.log" 2>&1 </dev/null &
  pid=$!
  pids+=($pid)
  printf -v "${name}_client" %s "$pid"
  wait_for_line "$work/client-$name.log" '^Forwarding ' >/dev/null
  printf -v "${name}_url" %s "$url/bench"
}
start_tunnel frames "$LUMBRO" "$RELAY" --no-streams
start_tunnel streams "$LUMBRO" "$RELAY"
if [ -n "$BASELINE" ]; then start_tunnel baseline "$BASELINE_LUMBRO" "$BASELINE_RELAY" "${baseline_flags[@]}"; fi
direct_url="http://127.0.0.1:$nginx_port"
proxy_url="http://127.0.0.1:$proxy_port"
for _ in $(seq 1 100); do proxy_worker="$(pgrep -P "$proxy_master" | head -1 || true)"; [ -n "$proxy_worker" ] && break; sleep 0.05; done

# Every byte intact through each path.
for size in "${SIZES[@]}"; do
  for url in "$proxy_url" "$frames_url" "$streams_url" ${baseline_url:+"$baseline_url"}; do
    curl -sS "$url/$size" -o "$work/got"
    cmp -s "$work/got" "$work/www/$size" || { echo "relay_e2e: $size differs through $url:"; head -c 300 "$work/got"; exit 1; }
  done
done
echo "bodies intact through the proxy and the tunnels: ${SIZES[*]}"

cat >"$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %.1f %.1f %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
EOF

# One wrk run, with the CPU ticks of two processes over it:
# "rps p50_us p99_us errors requests ticks1 ticks2".
measure() {
  local url="$1" conns="$2" p1="$3" p2="$4" a0 b0 line
  a0="$(cpu_ticks "$p1")"; b0="$(cpu_ticks "$p2")"
  line="$(wrk -t2 -c"$conns" -d"${SECS}s" --timeout 10s -s "$work/report.lua" "$url" | grep '^RESULT')"
  read -r _ reqs dur p50 p99 errs <<<"$line"
  echo "$(awk -v r="$reqs" -v d="$dur" 'BEGIN{printf "%.0f", r / (d / 1e6)}') $p50 $p99 $errs $reqs $(( $(cpu_ticks "$p1") - a0 )) $(( $(cpu_ticks "$p2") - b0 ))"
}

# mean and spread (min-max) of a column of numbers.
stats() { awk '{s+=$1; if(NR==1||$1<mn)mn=$1; if(NR==1||$1>mx)mx=$1} END{printf "%.0f (%.0f-%.0f)", s/NR, mn, mx}'; }
# CPU microseconds per request from column 6 or 7 of a results file.
cpu_us() { awk -v hz="$(getconf CLK_TCK)" -v c="$2" '{t+=$c; n+=$5} END{printf "%.0f", t/hz*1e6/n}' "$1"; }

printf "\n%-5s %-4s %-8s | %-24s %-18s %-18s | %-6s | %-13s %-13s\n" size conn path \
  "req/s" "p50 us" "p99 us" ratio "proxy us/req" "client us/req"
for size in "${SIZES[@]}"; do
  for conns in "${CONNS[@]}"; do
    for path in "${PATHS[@]}"; do : >"$work/result-$path"; done
    # The paths take turns within each repeat, so that they share the machine's moods.
    for _ in $(seq 1 "$REPEATS"); do
      measure "$direct_url/$size" "$conns" "$proxy_worker" "$proxy_worker" >>"$work/result-direct"
      measure "$proxy_url/$size" "$conns" "$proxy_worker" "$proxy_worker" >>"$work/result-proxy"
      measure "$frames_url/$size" "$conns" "$frames_relay" "$frames_client" >>"$work/result-frames"
      measure "$streams_url/$size" "$conns" "$streams_relay" "$streams_client" >>"$work/result-streams"
      if [ -n "$BASELINE" ]; then
        measure "$baseline_url/$size" "$conns" "$baseline_relay" "$baseline_client" >>"$work/result-baseline"
      fi
    done
    for path in "${PATHS[@]}"; do
      ratio="$(paste "$work/result-direct" "$work/result-$path" | awk '{d+=$1; t+=$8} END{printf "%.2f", t/d}')"
      proxy_cpu="-"; client_cpu="-"
      case "$path" in
        proxy) proxy_cpu="$(cpu_us "$work/result-$path" 6)" ;;
        frames|streams|baseline) proxy_cpu="$(cpu_us "$work/result-$path" 6)"; client_cpu="$(cpu_us "$work/result-$path" 7)" ;;
      esac
      errors="$(awk '{e+=$4} END{print e}' "$work/result-$path")"
      printf "%-5s %-4s %-8s | %-24s %-18s %-18s | %-6s | %-13s %-13s%s\n" "$size" "$conns" "$path" \
        "$(awk '{print $1}' "$work/result-$path" | stats)" "$(awk '{print $2}' "$work/result-$path" | stats)" \
        "$(awk '{print $3}' "$work/result-$path" | stats)" "$ratio" "$proxy_cpu" "$client_cpu" \
        "$([ "$errors" != 0 ] && echo "  ($errors errors)")"
    done
  done
done

# Peak memory of each client with 64 requests of 1 MiB in flight (its lifetime peak, so the
# largest load it has seen).
echo
for path in "${PATHS[@]:2}"; do
  url_var="${path}_url"; client_var="${path}_client"; relay_var="${path}_relay"
  wrk -t2 -c64 -d"${SECS}s" --timeout 10s "${!url_var}/1m" >/dev/null
  hwm_kb="$(awk '/VmHWM/{print $2}' "/proc/${!client_var}/status")"
  relay_kb="$(awk '/VmHWM/{print $2}' "/proc/${!relay_var}/status")"
  echo "$path: client peak memory (VmHWM) $((hwm_kb / 1024)) MiB with 64 x 1 MiB in flight" \
    "($(awk -v k="$hwm_kb" 'BEGIN{printf "%.1f", k/1024/64}')x the bytes in flight); relay $((relay_kb / 1024)) MiB"
done

# Small requests on a streams tunnel while it carries a 1 GiB download.
# At a pace that keeps it going while the small requests run.
curl -sS --limit-rate 100M "$streams_url/1g" -o /dev/null &
download=$!
pids+=($download)
sleep 1
: >"$work/small"
for _ in $(seq 1 20); do
  curl -sS -o /dev/null -w '%{time_total}\n' "$streams_url/1k" >>"$work/small"
  sleep 0.05
done
state="$(kill -0 "$download" 2>/dev/null && echo "running throughout" || echo "ended early: make it larger")"
kill "$download" 2>/dev/null || true
sort -n "$work/small" | awk -v s="$state" '{v[NR]=$1*1000} END{
  printf "streams: 1 KiB requests during a 1 GiB download (%s): p50 %.1f ms, max %.1f ms\n", s, v[int((NR+1)/2)], v[NR]}'
