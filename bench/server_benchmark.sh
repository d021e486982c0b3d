#!/usr/bin/env bash
# Requests per second for a 1 KB and a 1 MB file under wrk on loopback, for the preview server
# (vyrkeep serve, port 9090), nginx (one worker, like the server's one io thread) and
# python3 -m http.server, all serving the same folder in the same run. Prints the ratios.
#
# Usage: [ROUNDS=9] bench/server_benchmark.sh [BUILD_DIR] [SECONDS]
#        (defaults: build/release, 2 seconds per round)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# Brings its own tools: wrk, nginx and python3.
"$root/scripts/install-deps.sh" bench
build="${1:-$root/build/release}"
seconds="${2:-2}"
vyrkeep="$build/src/vyrkeep"
[ -x "$vyrkeep" ] || { echo "no vyrkeep at $vyrkeep (build it first)" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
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

# Every server runs on the same core and the load generator on the other one (when the machine
# has two), so none of them gets more processor than another.
server_cpu=0
client_cpu=$(( $(nproc) > 1 ? 1 : 0 ))

taskset -c "$server_cpu" "$vyrkeep" serve "$work/www" --no-device > "$work/vyrkeep.log" 2>&1 &
pids+=($!)
taskset -c "$server_cpu" "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" \
  2> "$work/nginx/start.log" &
pids+=($!)
(cd "$work/www" && exec taskset -c "$server_cpu" python3 -m http.server 9292 --bind 127.0.0.1 \
  > "$work/python.log" 2>&1) &
pids+=($!)

wait_for() {
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server at $1 did not come up" >&2
  exit 1
}
for port in 9090 9191 9292; do
  wait_for "http://127.0.0.1:$port/small.vyr"
  # Each server sends the same bytes.
  curl -fsS "http://127.0.0.1:$port/large.vyr" | cmp -s - "$work/www/large.vyr" \
    || { echo "server on port $port sent a wrong large.vyr" >&2; exit 1; }
done

# Same load for all: wrk with one thread and 16 keep-alive connections.
rate() {
  local out
  out=$(taskset -c "$client_cpu" wrk -t1 -c16 -d"${seconds}s" "$1")
  if grep -q 'Non-2xx' <<< "$out"; then echo "error answers from $1:" >&2; echo "$out" >&2; exit 1; fi
  awk '/Requests\/sec/ { print $2 }' <<< "$out"
}

# The machine is shared and noisy: the servers take turns in short rounds (the order rotating
# from round to round), and the ratios are taken within each round, then the median over the
# rounds: a burst of outside load falls on all servers of a round alike.
rounds="${ROUNDS:-9}"
names=(vyrkeep nginx python)
ports=(9090 9191 9292)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
report=$(printf '%-10s %12s %12s %12s %10s %10s %12s\n' file vyrkeep nginx python vs-nginx \
  vs-python nginx/python)
for file in small.vyr large.vyr; do
  results=("" "" "")
  for server in 0 1 2; do rate "http://127.0.0.1:${ports[$server]}/$file" > /dev/null; done
  for round in $(seq 0 $((rounds - 1))); do
    for step in 0 1 2; do
      server=$(( (round + step) % 3 ))
      results[$server]+=" $(rate "http://127.0.0.1:${ports[$server]}/$file")"
    done
  done
  for server in 0 1 2; do echo "  $file ${names[$server]}:${results[$server]}"; done
  report+=$'\n'$(awk -v f="$file" -v a="${results[0]}" -v n="${results[1]}" -v p="${results[2]}" '
    function median(list,   v, k, i, j, t) {
      k = split(list, v, " ")
      for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
    }
    BEGIN {
      k = split(a, va, " "); split(n, vn, " "); split(p, vp, " ")
      for (i = 1; i <= k; i++) { rn = rn " " va[i] / vn[i]; rp = rp " " va[i] / vp[i]; np = np " " vn[i] / vp[i] }
      printf "%-10s %12.0f %12.0f %12.0f %9.2fx %9.1fx %11.1fx", f, median(a), median(n), median(p), median(rn), median(rp), median(np)
    }')
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians over $rounds rounds of ${seconds} s (req/s; ratios taken within each round):"
echo "$report"
