#!/usr/bin/env bash
# The collector on live traffic: builds the collector, starts a throw-away
# nginx on 127.0.0.1 (a free high port, a generated site in a temporary
# directory), runs the collector with every traffic kind switched on while
# our collection library captures on the loopback interface, drives a few
# requests through nginx with curl, stops the collector with SIGTERM once
# their records are written and shows what it wrote.
#
#   scripts/live-demo.sh
#
# Capturing needs root, or the CAP_NET_RAW capability on build/wq5collector
# (setcap cap_net_raw+ep build/wq5collector, again after every relink).
# Every wait is bounded; nginx and the temporary directory go on any exit.
set -euo pipefail
cd "$(dirname "$0")/.."

collector=build/wq5collector
has_raw_capability() {
  command -v getcap >/dev/null && getcap "$collector" 2>/dev/null | grep -q cap_net_raw
}
need_right() {
  echo "live-demo: capturing on lo needs root or the CAP_NET_RAW capability: $1" >&2
  echo "live-demo: run it as root (sudo scripts/live-demo.sh), or give the collector the capability:" >&2
  echo "live-demo:   sudo setcap cap_net_raw+ep $collector" >&2
  exit 2
}
root=0
[ "$(id -u)" -eq 0 ] && root=1
if ((!root)) && ! has_raw_capability; then
  need_right "not root, and $collector has no cap_net_raw"
fi
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "live-demo: $tool is needed" >&2; exit 2; }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "live-demo: nginx is needed (Debian nginx-light)" >&2; exit 2; }

scripts/deps.sh
# Only what the main job runs: the collector and its two libraries.
cmake -S . -B build -G Ninja >/dev/null
ninja -C build wq5collector >/dev/null
# Linking writes a new file, which has no capability.
if ((!root)) && ! has_raw_capability; then
  need_right "the build relinked $collector, which dropped its capability"
fi

run=$PWD/live-run
rm -rf "$run"
mkdir -p "$run/log"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/live-demo.XXXXXX")
nginx_pid=""
collector_pid=""
stop_process() {  # pid, signal: signals and waits up to 5 s, then kills
  local pid=$1
  kill "-$2" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# Reached from the trap only, which shellcheck does not follow.
# shellcheck disable=SC2317
cleanup() {
  [ -n "$collector_pid" ] && stop_process "$collector_pid" TERM
  [ -n "$nginx_pid" ] && stop_process "$nginx_pid" QUIT
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The site: a page with a style sheet and an image, and a video file.
site=$tmp/site
mkdir -p "$site" "$tmp/temp"
cat >"$site/index.html" <<'EOF'
<!DOCTYPE html>
<html><head><title>Live demo</title><link rel="stylesheet" href="style.css"></head>
<body><h1>Live demo</h1><img src="logo.png" alt="logo"><p><a href="clip.mp4">a clip</a></p></body></html>
EOF
echo 'body { font-family: sans-serif; } h1 { color: #246; }' >"$site/style.css"
# A 1x1 PNG.
echo 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==' |
  base64 -d >"$site/logo.png"
head -c 200000 /dev/zero >"$site/clip.mp4"
# nginx's workers run as an unprivileged user when it is started as root.
chmod -R a+rX "$tmp"

# A free port: the kernel picks one, nginx binds it right after; should
# another program take it in between, nginx fails and the next one is tried.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
curl_opts=(--silent --show-error --noproxy '*' --max-time 5)
port=""
for _ in 1 2 3; do
  candidate=$(free_port)
  cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 64; }
http {
    access_log $tmp/access.log;
    client_body_temp_path $tmp/temp/body;
    proxy_temp_path $tmp/temp/proxy;
    fastcgi_temp_path $tmp/temp/fastcgi;
    uwsgi_temp_path $tmp/temp/uwsgi;
    scgi_temp_path $tmp/temp/scgi;
    types { text/html html; text/css css; image/png png; video/mp4 mp4; }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$candidate;
        root $site;
    }
}
EOF
  "$nginx" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" &
  nginx_pid=$!
  for _ in $(seq 1 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    if curl "${curl_opts[@]}" -o /dev/null "http://127.0.0.1:$candidate/" 2>/dev/null; then
      port=$candidate
      break 2
    fi
    sleep 0.1
  done
  stop_process "$nginx_pid" QUIT
  nginx_pid=""
done
if [ -z "$port" ]; then
  echo "live-demo: nginx did not start:" >&2
  cat "$tmp/error.log" >&2 2>/dev/null || true
  exit 1
fi
echo "nginx: http://127.0.0.1:$port/ (pid $nginx_pid)"

export WQ5_WORK_PATH=$run
export WQ5_COLLECTOR_ID=${WQ5_COLLECTOR_ID:-live}
for kind in HTTP HTTPOBJ HTTPS MS_VIDEO MS_AUDIO REAL_VIDEO REAL_AUDIO QUICKTIME; do
  export "WQ5_LOG_$kind=Y"
done
export ZUB1_CAPTURE=lo
export ZUB1_CAPTURE_FILTER="tcp port $port"
export ZUB1_PAGE_IDLE_MS=500
export ZUB1_STATUS_FILE=$run/status.json
# One delivery thread: tables arrive in the order they are finished, so
# that every object record carries the GUID of its own page.
export ZUB1_THREADS=1
export MOQ_TRACE=${MOQ_TRACE:-all}
export MOQ_TRACE_FILE=$run/trace.log
unset ZUB1_REPLAY

"$collector" 2>"$run/stderr.log" &
collector_pid=$!

# A live capture writes its first status 5 s after it started (and at
# once when it cannot capture); from then on it is running.
deadline=$((SECONDS + 20))
until grep -q '"capture"' "$run/status.json" 2>/dev/null; do
  if ! kill -0 "$collector_pid" 2>/dev/null; then
    echo "live-demo: the collector ended before capturing:" >&2
    cat "$run/stderr.log" >&2
    exit 1
  fi
  if ((SECONDS >= deadline)); then
    echo "live-demo: no capture status after 20 s" >&2
    exit 1
  fi
  sleep 0.1
done
if grep -q '"error"' "$run/status.json"; then
  echo "live-demo: the capture did not start: $(cat "$run/stderr.log")" >&2
  exit 1
fi
echo "Capture running on lo, filter \"$ZUB1_CAPTURE_FILTER\""

# The requests: the page, then its style sheet and image on one connection
# with the page as Referer (they join the page), a missing page and the video.
base=http://127.0.0.1:$port
fetch() {  # referer (or ""), URL...: one connection, the bodies dropped
  local args=(--referer "$1")
  shift
  for url in "$@"; do
    args+=(-o /dev/null "$url")
  done
  curl "${curl_opts[@]}" -w '  %{http_code} %{content_type} %{size_download} bytes  %{url_effective}\n' "${args[@]}"
}
echo "Requests:"
fetch "" "$base/"
fetch "$base/" "$base/style.css" "$base/logo.png"
fetch "" "$base/missing.html"
fetch "" "$base/clip.mp4"

# Five records: the page and the missing page (hpage), the two objects
# (hobj), the video; each written once its page has been idle for 500 ms.
expected=5
deadline=$((SECONDS + 20))
records() { cat "$run"/log/*.wq5 2>/dev/null | wc -l; }
while (($(records) < expected)) && ((SECONDS < deadline)); do
  kill -0 "$collector_pid" 2>/dev/null || break
  sleep 0.1
done

kill -TERM "$collector_pid" 2>/dev/null || true
status=0
deadline=$((SECONDS + 10))
while kill -0 "$collector_pid" 2>/dev/null && ((SECONDS < deadline)); do
  sleep 0.1
done
if kill -0 "$collector_pid" 2>/dev/null; then
  echo "live-demo: the collector did not stop within 10 s of SIGTERM; killed" >&2
  kill -KILL "$collector_pid" 2>/dev/null || true
fi
wait "$collector_pid" || status=$?
collector_pid=""
stop_process "$nginx_pid" QUIT
nginx_pid=""

echo "Collector exit status: $status"
echo "Capture: $(grep -o '"capture":{[^}]*}' "$run/status.json" 2>/dev/null || echo 'no status written')"
[ -s "$run/stderr.log" ] && echo "Collector stderr: $(cat "$run/stderr.log")"
echo "Trace: $run/trace.log ($(wc -l <"$run/trace.log") lines)"
scripts/log-summary.sh "$run/log" || exit 1
files=("$run"/log/*.wq5)
echo "Records:"
head -n "$expected" "${files[0]}"
if (($(records) != expected)); then
  echo "live-demo: $(records) records, $expected expected" >&2
  exit 1
fi
exit "$status"
