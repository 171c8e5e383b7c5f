# Sourced by the upload benches: a free loopback port, and velkhost started on
# the site in $work/site with the registry in $work/registry.
# Needs $build; bench_workdir sets $work, start_velkhost host_pid and host_port.

# bench_workdir NAME: a fresh folder $work (/tmp/velk-NAME-XXXXXX), removed on
# exit after velkhost ($host_pid) and nginx ($nginx_pid), where started, are
# stopped.
bench_workdir() {
  work="$(mktemp -d "/tmp/velk-$1-XXXXXX")"
  host_pid="" nginx_pid=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_velkhost NAME: registers the component library and starts velkhost on
# a port of its own choosing; NAME prefixes the error when it does not start.
start_velkhost() {
  export VELK_REGISTRY_DIR="$work/registry"
  "$build/bin/velkregsvr" /s "$build/lib/libvelkupload.so"
  "$build/bin/velkhost" --root "$work/site" --listen 127.0.0.1 --port 0 > "$work/host.log" 2>&1 &
  host_pid=$!
  host_port=""
  for _ in $(seq 100); do
    host_port="$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/host.log")"
    [ -n "$host_port" ] && break
    sleep 0.1
  done
  [ -n "$host_port" ] || { echo "$1: velkhost did not start" >&2; cat "$work/host.log" >&2; exit 1; }
}
