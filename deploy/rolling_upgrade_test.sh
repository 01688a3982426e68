#!/usr/bin/env bash
# Runs rolling-upgrade against a real nginx balancer and two stand-in web hosts
# on this machine's loopback: small HTTP servers that answer the home page (with
# a link to an article) and that article, or 500 for every path while they run a
# version they are told they cannot run. Installing, restarting and reading the
# version are commands on files of the stand-in hosts, through REMOTE=sh -c.
# Usage: deploy/rolling_upgrade_test.sh   (exit 77: no nginx here, skipped)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v nginx >/dev/null || { echo "nginx not found: skipped"; exit 77; }
t=$(mktemp -d)
chmod 755 "$t"
pids=()
cleanup() {
  [[ -f $t/nginx.pid ]] && kill -QUIT "$(cat "$t/nginx.pid")" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$t/host.py" <<'EOF'
import http.server, pathlib, sys
home = pathlib.Path(sys.argv[1])
class Page(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        running = (home / "running").read_text().strip()
        bad = (home / "bad").read_text().split() if (home / "bad").exists() else []
        if running in bad:
            status, body = 500, f'template: "homeHTML" is undefined in {running}\n'
        elif self.path == "/":
            status, body = 200, '<a href="/7/a-story">A story</a></html>\n'
        elif self.path == "/7/a-story":
            status, body = 200, "<h1>A story</h1></html>\n"
        else:
            status, body = 404, "not found\n"
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
(home / "port").write_text(str(server.server_port))
server.serve_forever()
EOF

for h in h1 h2; do
  mkdir "$t/$h"
  echo 1.0 >"$t/$h/installed"
  echo 1.0 >"$t/$h/running"
  python3 "$t/host.py" "$t/$h" &
  pids+=($!)
done
for h in h1 h2; do
  for _ in $(seq 100); do [[ -s $t/$h/port ]] && break; sleep 0.05; done
  [[ -s $t/$h/port ]] || fail "stand-in host $h did not start"
done

# The balancer: nginx listening on a socket of its own, its upstream the file
# the script edits.
mkdir -p "$t/lb/logs"
cat >"$t/lb/nginx.conf" <<EOF
worker_processes 2;
pid $t/nginx.pid;
error_log $t/lb/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $t/lb/body;
  proxy_temp_path $t/lb/proxy;
  fastcgi_temp_path $t/lb/fastcgi;
  uwsgi_temp_path $t/lb/uwsgi;
  scgi_temp_path $t/lb/scgi;
  upstream hosts { include $t/upstream.conf; keepalive 8; }
  server {
    listen unix:$t/lb.sock;
    location / { proxy_pass http://hosts; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
EOF
write_upstream() {
  {
    echo "# the stand-in hosts"
    echo "server 127.0.0.1:$(cat "$t/h1/port") max_fails=2 fail_timeout=5s;  # h1"
    echo "server 127.0.0.1:$(cat "$t/h2/port") max_fails=2 fail_timeout=5s;  # h2"
  } >"$t/upstream.conf"
}
write_upstream
nginx_args=(-p "$t/lb" -c "$t/lb/nginx.conf" -e "$t/lb/logs/error.log")
nginx "${nginx_args[@]}"
for _ in $(seq 100); do [[ -s $t/nginx.pid ]] && break; sleep 0.05; done
[[ -s $t/nginx.pid ]] || fail "nginx did not start: $(cat "$t/lb/logs/error.log")"

# A package of the right name, and one of another.
make_deb() {
  mkdir -p "$t/pkg/$1/DEBIAN"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: t\n' \
    "$1" "$2" >"$t/pkg/$1/DEBIAN/control"
  dpkg-deb -b "$t/pkg/$1" "$t/${1}_$2_all.deb" >/dev/null
}
make_deb quellbrook-web 2.0
make_deb other-package 2.0
deb="$t/quellbrook-web_2.0_all.deb"

# RESTART notes the host's upstream line at that moment: it must be down.
cat >"$t/upgrade.conf" <<EOF
UPSTREAM=$t/upstream.conf
NGINX_PID=$t/nginx.pid
NGINX_TEST=nginx -t -q ${nginx_args[*]}
REMOTE=sh -c
STAGE=$t/stage
INSTALL=echo {version} >$t/{host}/installed && rm {deb}
RESTART=grep '# {host}\$' $t/upstream.conf >>$t/{host}/restarts && cp $t/{host}/installed $t/{host}/running
VERSION=cat $t/{host}/installed
LOGS=echo the log of {host}
CHECK_WAIT=1
DRAIN_WAIT=10
LOCK=$t/lock
EOF

upgrade() {
  set +e
  "$here/rolling-upgrade" -c "$t/upgrade.conf" "$@" >"$t/out" 2>&1
  status=$?
  set -e
}
expect() {  # STATUS TEXT...: the last run's exit status and lines of its output
  local want=$1
  shift
  [[ $status == "$want" ]] || fail "$case: exit status $status, not $want:"$'\n'"$(cat "$t/out")"
  for text in "$@"; do
    grep -qF -- "$text" "$t/out" || fail "$case: no '$text' in:"$'\n'"$(cat "$t/out")"
  done
}
in_rotation() { ! grep -q "down;  # $1\$" "$t/upstream.conf"; }
has() { [[ $(cat "$t/$1/installed") == "$2" && $(cat "$t/$1/running") == "$2" ]]; }

case="a host that fails its check stays out and the upgrade stops there"
echo 2.0 >"$t/h1/bad"
upgrade "$deb"
expect 1 'h1: / answered 500 ("template: "homeHTML" is undefined in 2.0")' "it stays out of rotation" "| the log of h1"
in_rotation h1 && fail "$case: h1 is back in rotation"
in_rotation h2 || fail "$case: h2 was taken out"
has h2 1.0 || fail "$case: h2 was upgraded"
grep -q "down;" "$t/h1/restarts" || fail "$case: h1 restarted while in rotation"

case="the last host in rotation is never taken out"
upgrade "$deb" h2
expect 1 "h2: no other host in rotation answers /; not taking h2 out"
in_rotation h2 || fail "$case: h2 was taken out"

case="run again after the fix, it finishes"
rm "$t/h1/bad"
upgrade "$deb"
expect 0 "h1: upgraded to 2.0" "h2: upgraded to 2.0" "2 of 2 hosts upgraded to 2.0"
for h in h1 h2; do
  has $h 2.0 || fail "$case: $h runs $(cat "$t/$h/running")"
  in_rotation $h || fail "$case: $h is out of rotation"
  if grep -qv "down;" "$t/$h/restarts"; then fail "$case: $h restarted while in rotation"; fi
done
grep -q "^# the stand-in hosts$" "$t/upstream.conf" || fail "$case: the upstream file lost its comment"
[[ -z $(ls -A "$t/stage") ]] || fail "$case: packages left in the stage folder"

case="hosts that have the version are left as they are"
upgrade "$deb"
expect 0 "h1: has 2.0 already" "h2: has 2.0 already" "0 of 2 hosts upgraded"
[[ $(wc -l <"$t/h1/restarts") == 2 ]] || fail "$case: h1 restarted again"

case="a configuration nginx refuses leaves the upstream file as it was"
echo 1.0 >"$t/h1/installed"
cp "$t/upstream.conf" "$t/upstream.before"
sed 's/^NGINX_TEST=.*/NGINX_TEST=false/' "$t/upgrade.conf" >"$t/refusing.conf"
set +e
"$here/rolling-upgrade" -c "$t/refusing.conf" "$deb" >"$t/out" 2>&1
status=$?
set -e
expect 1 "the balancer's configuration fails its check with h1 down"
cmp -s "$t/upstream.conf" "$t/upstream.before" || fail "$case: upstream.conf changed"

case="stopped during an install, the host stays out"
echo 1.0 >"$t/h1/installed"
sed "s|^INSTALL=|INSTALL=touch $t/{host}/installing \\&\\& sleep 1 \\&\\& |" "$t/upgrade.conf" >"$t/slow.conf"
"$here/rolling-upgrade" -c "$t/slow.conf" "$deb" >"$t/out" 2>&1 &
upgrader=$!
for _ in $(seq 100); do [[ -e $t/h1/installing ]] && break; sleep 0.05; done
kill -TERM "$upgrader"
set +e
wait "$upgrader"
status=$?
set -e
expect 130 "stopped while h1 was being upgraded; it stays out of rotation"
in_rotation h1 && fail "$case: h1 is back in rotation"
write_upstream

for bad in "other package|$t/other-package_2.0_all.deb|a package of other-package" \
           "unknown host|$deb h9|h9: not a server of" \
           "unknown setting|$deb|no setting PASSWORD"; do
  IFS='|' read -r case args said <<<"$bad"
  conf=$t/upgrade.conf
  if [[ $case == "unknown setting" ]]; then
    conf=$t/unknown.conf
    { cat "$t/upgrade.conf"; echo "PASSWORD=x"; } >"$conf"
  fi
  set +e
  # shellcheck disable=SC2086 # the arguments of the case
  "$here/rolling-upgrade" -c "$conf" $args >"$t/out" 2>&1
  status=$?
  set -e
  expect 1 "$said"
done
echo "rolling-upgrade: stops at a failing host, keeps one in rotation, finishes when run again"
