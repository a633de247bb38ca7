#!/usr/bin/env bash
# scripts/run starts the stand-in node only when nothing listens on 127.0.0.1:8332, sends its
# request log to build/standin-node.log and stops it again when the window closes. Runs
# scripts/run in a copy of the tree whose install and build steps are stand-ins, with the
# real stand-in node and, for the window, a script that asks the node for the balance once.
# Usage: run-script.sh STANDIN_NODE
set -uo pipefail
standin=$1
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

node_listens() { (exec 3<>/dev/tcp/127.0.0.1/8332) 2>/dev/null; }
node_listens && { echo "SKIP: something already listens on 127.0.0.1:8332"; exit 77; }

work="$(mktemp -d)"
own_node=""
# A node scripts/run failed to stop would hold the port for every test after this one.
nodes_it_left() {
    local pid
    for pid in $(pgrep -x standin-node); do
        [ "$(readlink "/proc/$pid/exe")" != "$work/tree/build/node/standin-node" ] || echo "$pid"
    done
}
cleanup() {
    [ -z "$own_node" ] || kill "$own_node" 2>/dev/null
    kill $(nodes_it_left) 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/tree/scripts" "$work/tree/build/src" "$work/tree/build/node" "$work/bin"
cp "$repo/scripts/run" "$work/tree/scripts/run"
printf '#!/bin/sh\nexit 0\n' > "$work/tree/scripts/install-deps"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/cmake"
cp "$standin" "$work/tree/build/node/standin-node"
cat > "$work/tree/build/src/rivedediza-duza" <<EOF
#!/usr/bin/env bash
exec 3<>/dev/tcp/127.0.0.1/8332 || exit 1
body='{"jsonrpc":"1.0","id":"w","method":"getbalance","params":[]}'
printf 'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic Og==\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \${#body} "\$body" >&3
cat <&3 > "$work/window-saw"
EOF
chmod +x "$work/tree/scripts/"* "$work/bin/cmake" "$work/tree/build/src/rivedediza-duza"
log="$work/tree/build/standin-node.log"

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Nothing listens: the stand-in node starts, answers the window, and stops with it.
PATH="$work/bin:$PATH" "$work/tree/scripts/run" > "$work/out" 2>&1 || fail "scripts/run failed: $(cat "$work/out")"
grep -q '"result":12.5}' "$work/window-saw" 2>/dev/null || fail "the window did not get the stand-in node's balance"
grep -q ' POST / getbalance 200' "$log" 2>/dev/null || fail "build/standin-node.log does not log the call: $(cat "$log" 2>/dev/null)"
for _ in $(seq 50); do node_listens || break; sleep 0.1; done
node_listens && fail "the stand-in node still listens after the window closed"

# Something listens already: scripts/run leaves it alone and starts no node of its own.
rm -f "$log" "$work/window-saw"
"$standin" --port 8332 --balance 3 > /dev/null 2>&1 &
own_node=$!
for _ in $(seq 50); do node_listens && break; sleep 0.1; done
PATH="$work/bin:$PATH" "$work/tree/scripts/run" > "$work/out" 2>&1 || fail "scripts/run failed: $(cat "$work/out")"
grep -q '"result":3}' "$work/window-saw" 2>/dev/null || fail "the window did not reach the node that was already there"
[ ! -e "$log" ] || fail "scripts/run started a stand-in node though one listened: $(cat "$log")"
kill -0 "$own_node" 2>/dev/null || fail "the node that was already there was stopped"

[ $failed -eq 0 ] && echo PASS
exit $failed
