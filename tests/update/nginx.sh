# A private nginx for tests and the demo: its own prefix directory, a free
# loopback port, one served directory. Source this file.

# quiv_free_port: a TCP port on 127.0.0.1 that nothing listens on right now.
quiv_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# quiv_nginx_start WORK ROOT [RATE] [PORT] [ADDRESS]: serves ROOT on ADDRESS
# (127.0.0.1 by default), keeping its files in WORK; prints the port. RATE
# (bytes per second, 0 for no limit) throttles every response. Besides the
# access log, WORK/stamped.log has one line a request: its end ($msec), its
# time, status, body bytes and request line.
quiv_nginx_start() {
  local work=$1 root=$2 rate=${3:-0} port=${4:-} address=${5:-127.0.0.1} attempt nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$work/logs" "$work/tmp"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root root;"
  for attempt in 1 2 3 4 5; do
    [ -n "$port" ] && [ "$attempt" -eq 1 ] || port=$(quiv_free_port)
    cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon on;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 256; }
http {
  log_format timed '\$request \$status \$body_bytes_sent \$request_time';
  log_format stamped '\$msec \$request_time \$status \$body_bytes_sent \$request';
  access_log $work/access.log;
  access_log $work/timed.log timed;
  access_log $work/stamped.log stamped;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { application/octet-stream cvf; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen $address:$port;
    root $root;
    limit_rate $rate;
  }
}
CONF
    if "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" 2>>"$work/logs/start.log"; then
      local _
      for _ in $(seq 50); do
        [ -s "$work/nginx.pid" ] && (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null && { echo "$port"; return 0; }
        sleep 0.1
      done
    fi
    quiv_nginx_stop "$work"
  done
  echo "nginx did not start; see $work/logs" >&2
  cat "$work/logs/start.log" "$work/logs/error.log" >&2 2>/dev/null || true
  return 1
}

# quiv_nginx_stop WORK: stops the nginx started with that WORK directory, if it runs.
quiv_nginx_stop() {
  local work=$1 pid _
  [ -s "$work/nginx.pid" ] || return 0
  pid=$(cat "$work/nginx.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$work/nginx.pid"
}
