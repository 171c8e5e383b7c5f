#!/usr/bin/env bash
# download_bench: a big file downloaded through the sample page
# site/upload/download.asp (Download.TransferFile, resumable) beside nginx
# serving the same file as Debian configures it (worker_processes auto,
# sendfile on), over one connection (curl) and eight (aria2c -x 8). Each runs
# in alternating pairs (velkhost, nginx); prints the median seconds and MB/s
# of each side, the median of the pairs' speed ratios nginx seconds /
# velkhost seconds (goal: at least 1.00x, "not met" beside a ratio below it)
# and the host's peak resident memory before and after the downloads.
# Everything runs on 127.0.0.1 in a temporary folder.
#
#   bench/upload/download_bench.sh [BUILD_DIR (build)] [SIZE_MIB (1024)] [PAIRS (5)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
mib="${2:-1024}"
pairs="${3:-5}"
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
worker_processes auto;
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

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

before="$(hwm)"
one "$velk_url" > /dev/null  # warm the page cache and the page
one "$nginx_url" > /dev/null
printf 'file: %d MiB, %d alternating pairs per case, medians\n' "$mib" "$pairs"
printf '%-28s %8s %10s %8s\n' "download" "seconds" "MB/s" "speed"
for kind in one eight; do
  vs="" ns="" ratios=""
  for _ in $(seq "$pairs"); do
    v="$("$kind" "$velk_url")"; n="$("$kind" "$nginx_url")"
    vs="$vs$v\n" ns="$ns$n\n" ratios="$ratios$(echo "$n / $v" | bc -l)\n"
  done
  v="$(printf "$vs" | median)" n="$(printf "$ns" | median)" r="$(printf "$ratios" | median)"
  label="1 connection"; [ "$kind" = eight ] && label="8 connections"
  verdict="(goal >= 1.00x)"
  awk "BEGIN { exit !($r < 1.0) }" && verdict="(goal >= 1.00x) not met"
  printf '%-28s %8.2f %10s\n' "nginx, $label" "$n" "$(rate "$n")"
  printf '%-28s %8.2f %10s %7.2fx %s\n' "velkhost, $label" "$v" "$(rate "$v")" "$r" "$verdict"
done
after="$(hwm)"
printf 'velkhost peak resident memory: %s before, %s after the downloads\n' "$before" "$after"
