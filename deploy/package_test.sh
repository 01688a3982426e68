#!/usr/bin/env bash
# Builds the Debian package from a configured build folder and checks what an
# installed site depends on: the program and templates where the unit expects
# them, the operator's folder reached through web/data from an unpacked copy
# as from /, the password file readable by root only, and the unit's syntax
# and sandbox (when systemd-analyze is there).
# Usage: deploy/package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'kill "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/quellbrook-web_*.deb)
root="$work/root"
dpkg-deb -x "$deb" "$root"

for f in usr/lib/quellbrook-web/web usr/share/quellbrook-web/web/tpl/home.html \
         usr/share/quellbrook-web/web/tpl/layout.html lib/systemd/system/quellbrook-web.service \
         usr/share/doc/quellbrook-web/README.Debian usr/share/doc/quellbrook-web/examples/nginx/balancer.conf \
         usr/share/doc/quellbrook-web/examples/rolling-upgrade; do
  [[ -e $root/$f ]] || fail "$f missing from the package"
done
[[ -d $root/usr/share/quellbrook-web/web/data/ ]] || fail "web/data does not reach /etc/quellbrook-web/data"
mode=$(dpkg-deb -c "$deb" | awk '$6 == "./etc/quellbrook-web/web.env" { print $1 }')
[[ $mode == "-rw-------" ]] || fail "web.env is $mode, not readable by root only"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/quellbrook-web/web.env || fail "web.env is not a conffile"

# Started the way the unit starts it, the program finds the shipped templates
# and the operator's own ones.
echo '{{define "site-name"}}Test{{end}}' >"$root/etc/quellbrook-web/data/site.html"
(cd "$root/usr/share/quellbrook-web" && exec env -i PATH=/usr/bin:/bin "$root/usr/lib/quellbrook-web/web") \
  >"$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 50); do
  grep -q "web/data/site.html" "$work/out.txt" && break
  sleep 0.1
done
for t in web/tpl/article.html web/tpl/home.html web/tpl/layout.html web/data/site.html; do
  grep -qxF "Template found:  $t" "$work/out.txt" || { cat "$work/out.txt" >&2; fail "no line for $t"; }
done

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found: the unit's checks are skipped"
  exit 0
fi
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
unit=/lib/systemd/system/quellbrook-web.service
said=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || fail "systemd-analyze verify: $said"
[[ -z $said ]] || fail "systemd-analyze verify: $said"
score=$(systemd-analyze security --offline=true --root="$root" "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[[ -n $score ]] || fail "no exposure level"
awk -v s="$score" 'BEGIN { exit !(s < 2.0) }' || fail "exposure $score, not below 2.0"
echo "package layout, templates and unit ok (exposure $score)"
