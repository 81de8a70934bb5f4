#!/bin/sh
# Renders the mermaidhtml page of a filtergraph in headless Chromium. The
# page's CDN addresses are served from the installed npm packages, so their
# integrity hashes are checked against the real files. Expects an <svg> with
# the filter nodes, no console message, and no markup from a value.
#   check_page.sh GRAPHPRINT_TEST NODE_MODULES
# Exit 77 (skipped) without chromium, python3 or the packages.
set -eu
test_bin=$1
modules=$2
chrome=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chrome" ] || { echo "SKIP: chromium not available"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: python3 not available"; exit 77; }
[ -f "$modules/mermaid/dist/mermaid.min.js" ] && [ -f "$modules/vanilla-js-wheel-zoom/dist/wheel-zoom.min.js" ] ||
    { echo "SKIP: page scripts not installed (tests/vidra_graphprint/page/install-page-check)"; exit 77; }

work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

VIDRA_GRAPH_PAGE_OUT="$work/page.html" "$test_bin" --gtest_filter='GraphPrint.Mermaid*' >"$work/test.log" 2>&1 ||
    { cat "$work/test.log"; exit 1; }
cat >"$work/serve.py" <<'PY'
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header('Access-Control-Allow-Origin', '*')
        super().end_headers()
    def log_message(self, *args):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=sys.argv[1]))
print(srv.server_address[1], flush=True)
srv.serve_forever()
PY
mkdir "$work/root"
ln -s "$(cd "$modules" && pwd -P)" "$work/root/npm"
python3 "$work/serve.py" "$work/root" >"$work/port" &
server=$!
i=0
while [ ! -s "$work/port" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
port=$(cat "$work/port")
sed "s#https://cdn.jsdelivr.net/npm/\([a-z-]*\)@[0-9.]*/#http://127.0.0.1:$port/npm/\1/#g" "$work/page.html" \
    >"$work/root/page.html"
grep -q "integrity=\"sha384-" "$work/root/page.html"

# Chromium's sandbox refuses to start as root; users' runs keep it.
sandbox=
[ "$(id -u)" -ne 0 ] || sandbox=--no-sandbox
"$chrome" --headless $sandbox --disable-gpu --disable-background-networking --disable-component-update \
    --disable-sync --no-first-run --enable-logging=stderr --v=0 --virtual-time-budget=15000 \
    --user-data-dir="$work/profile" --dump-dom "http://127.0.0.1:$port/page.html" >"$work/dom.html" 2>"$work/chrome.log"

fail=0
grep -q '<svg' "$work/dom.html" || { echo "no <svg> drawn"; fail=1; }
grep -q 'vd-filter' "$work/dom.html" || { echo "no filter node drawn"; fail=1; }
grep -q 'scale' "$work/dom.html" || { echo "the scale filter is missing"; fail=1; }
if grep ':CONSOLE' "$work/chrome.log"; then echo "console messages above"; fail=1; fi
if grep -q '<img\|<script>alert' "$work/dom.html"; then echo "a value became markup"; fail=1; fi
[ $fail -eq 0 ] && echo "page rendered: $(grep -o 'vd-filter' "$work/dom.html" | wc -l) filter classes"
exit $fail
