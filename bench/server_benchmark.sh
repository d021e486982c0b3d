#!/usr/bin/env bash
# Requests per second for a 1 KB and a 1 MB file under wrk on loopback, for the preview server
# (vyrkeep serve, port 9090), nginx (one worker, like the server's one io thread) and
# python3 -m http.server, all serving the same folder in the same run. Prints the ratios.
#
# Usage: [ROUNDS=3] bench/server_benchmark.sh [BUILD_DIR] [SECONDS]
#        (defaults: build/release, 3 seconds per round)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
seconds="${2:-3}"
vyrkeep="$build/src/vyrkeep"
[ -x "$vyrkeep" ] || { echo "no vyrkeep at $vyrkeep (build it first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh)" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# nginx started by root reads the files as an unprivileged worker user.
chmod 755 "$work"
mkdir -p "$work/www" "$work/nginx"
head -c 1024 /dev/urandom > "$work/www/small.vyr"
head -c $((1024 * 1024)) /dev/urandom > "$work/www/large.vyr"
chmod 644 "$work/www/"*

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:9191;
    root $work/www;
  }
}
CONF

"$vyrkeep" serve "$work/www" --no-device > "$work/vyrkeep.log" 2>&1 &
pids+=($!)
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2> "$work/nginx/start.log" &
pids+=($!)
(cd "$work/www" && exec python3 -m http.server 9292 --bind 127.0.0.1 > "$work/python.log" 2>&1) &
pids+=($!)

wait_for() {
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server at $1 did not come up" >&2
  exit 1
}
wait_for http://127.0.0.1:9090/small.vyr
wait_for http://127.0.0.1:9191/small.vyr
wait_for http://127.0.0.1:9292/small.vyr

rate() {
  wrk -t1 -c16 -d"${seconds}s" "$1" | awk '/Requests\/sec/ { print $2 }'
}

# The machine is shared and noisy: the three servers take turns in short rounds and each keeps
# its best round, so a burst of outside load does not favour one of them.
rounds="${ROUNDS:-3}"
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
printf '%-10s %12s %12s %12s %10s %10s\n' file vyrkeep nginx python vs-nginx vs-python
for file in small.vyr large.vyr; do
  ours=0 nginx=0 python=0
  for _ in $(seq 1 "$rounds"); do
    ours=$(best "$ours" "$(rate "http://127.0.0.1:9090/$file")")
    nginx=$(best "$nginx" "$(rate "http://127.0.0.1:9191/$file")")
    python=$(best "$python" "$(rate "http://127.0.0.1:9292/$file")")
  done
  awk -v f="$file" -v a="$ours" -v n="$nginx" -v p="$python" \
    'BEGIN { printf "%-10s %12.0f %12.0f %12.0f %9.2fx %9.1fx\n", f, a, n, p, a / n, a / p }'
done
