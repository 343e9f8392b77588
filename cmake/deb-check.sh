#!/bin/sh
# deb-check.sh: run by make test-deb inside a fresh Debian 12 minbase root
# that holds only the host tools' package and this script (.ci/fresh-root
# with FRESH_FILES): installs the package with apt as a user would, then
# uses the tools from PATH, with no source or build tree anywhere.
set -eu
cd /work
export DEBIAN_FRONTEND=noninteractive
echo "== deb-check: apt-get install ./$(ls upgrader-tools_*.deb) man-db"
apt-get update -qq
apt-get install -y -qq --no-install-recommends ./upgrader-tools_*.deb man-db >/dev/null
[ ! -e /work/upgrader ] || { echo "deb-check: a source tree is present" >&2; exit 1; }

echo "== deb-check: rompack --version"
rompack --version

echo "== deb-check: devsim demo --fast --json"
devsim demo --fast --json -q --keep /work/demo > /work/demo.json
grep -q '"verdict": "succeeded"' /work/demo.json ||
    { echo "deb-check: the demo did not succeed" >&2; cat /work/demo.json >&2; exit 1; }
[ -s /work/demo/report.html ] || { echo "deb-check: no web page" >&2; exit 1; }
echo "demo succeeded, page /work/demo/report.html"

echo "== deb-check: devsim rehearse on /usr/share/upgrader/devices"
devsim rehearse /work/demo/demo.rom --devices /usr/share/upgrader/devices

echo "== deb-check: man rompack"
MANWIDTH=80 man rompack 2>/dev/null | grep "rompack - " ||
    { echo "deb-check: man rompack shows no page" >&2; exit 1; }
echo "deb-check: all good"
