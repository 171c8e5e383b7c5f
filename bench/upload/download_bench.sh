#!/usr/bin/env bash
# download_bench: a big file downloaded through the sample page
# site/upload/download.asp (Download.TransferFile, resumable) beside nginx
# serving the same file, over one connection (curl) and eight (aria2c -x 8).
# Prints the seconds and MB/s of each, the ratio velkhost / nginx (goal: at
# least 0.7x) and the host's peak resident memory before and after the
# downloads. Everything runs on 127.0.0.1 in a temporary folder.
#
#   bench/upload/download_bench.sh [BUILD_DIR (build)] [SIZE_MIB (1024)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
mib="${2:-1024}"
for program in "$build/bin/velkhost" "$build/bin/velkregsvr" /usr/sbin/nginx /usr/bin/curl /usr/bin/aria2c; do
  [ -x "$program" ] || { echo "download_bench: $program is missing (packages nginx-light, curl, aria2)" >&2; exit 2; }
done

. "$root/bench/upload/bench_host.sh"
bench_workdir download-bench

mkdir -p "$work/registry" "$work/saved" "$work/upload" "$work/nginx/logs" "$work/dl"
cp -r "$root/site" "$work/site"
printf '<%%\nvar uploadFolder = "%s";\nvar savedFolder = "%s";\n%%>\n' "$work/upload" "$work/saved" \
  > "$work/site/upload/settings.inc"
name="chunked-bench-big.bin"
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/saved/$name"
chmod -R o+rX "$work"  # nginx workers run unprivileged

start_velkhost download_bench

nginx_port="$(free_port)"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
events { worker_connections 1024; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/saved;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e stderr \
  -g "daemon off; pid $work/nginx/nginx.pid; error_log stderr;" 2> "$work/nginx.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done

hwm() { sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$host_pid/status"; }
velk_url="http://127.0.0.1:$host_port/upload/download.asp?name=$name"
nginx_url="http://127.0.0.1:$nginx_port/$name"
bytes="$(stat -c %s "$work/saved/$name")"

one() {  # seconds for one connection
  curl -s -o /dev/null -w '%{time_total}' "$1"
}
eight() {  # seconds for eight ranged connections, written to a file as aria2c does
  rm -f "$work/dl/out"*
  local t0 t1
  t0="$(date +%s.%N)"
  aria2c -q -x 8 -s 8 -k 8M --file-allocation=none --allow-overwrite=true -d "$work/dl" -o out "$1"
  t1="$(date +%s.%N)"
  cmp -s "$work/dl/out" "$work/saved/$name" || { echo "download_bench: aria2c copy differs" >&2; exit 1; }
  echo "$t1 - $t0" | bc -l
}
rate() { echo "scale=1; $bytes / 1048576 / $1" | bc -l; }

before="$(hwm)"
one "$velk_url" > /dev/null  # warm the page cache and the page
one "$nginx_url" > /dev/null
v1="$(one "$velk_url")"; n1="$(one "$nginx_url")"
v8="$(eight "$velk_url")"; n8="$(eight "$nginx_url")"
after="$(hwm)"

printf 'file: %d MiB\n' "$mib"
printf '%-28s %8s %10s %8s\n' "download" "seconds" "MB/s" "ratio"
printf '%-28s %8.2f %10s\n' "nginx, 1 connection" "$n1" "$(rate "$n1")"
printf '%-28s %8.2f %10s %8.2f   (goal >= 0.70)\n' "velkhost, 1 connection" "$v1" "$(rate "$v1")" "$(echo "$n1 / $v1" | bc -l)"
printf '%-28s %8.2f %10s\n' "nginx, 8 connections" "$n8" "$(rate "$n8")"
printf '%-28s %8.2f %10s %8.2f   (goal >= 0.70)\n' "velkhost, 8 connections" "$v8" "$(rate "$v8")" "$(echo "$n8 / $v8" | bc -l)"
printf 'velkhost peak resident memory: %s before, %s after the downloads\n' "$before" "$after"
