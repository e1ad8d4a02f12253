#!/usr/bin/env bash
# A short demonstration of the main job against a throw-away home directory: a perch polls, one
# message reaches it over loopback while it listens, one waits in its spool while it is stopped,
# and the restarted poll prints it.
set -euo pipefail

vyk=$(realpath "${1:-build/vyk}")
work=$(mktemp -d "${TMPDIR:-/tmp}/vyk-demo.XXXXXX")
export QEL_HOME="$work/qel" HOME="$work/home" CLAUDE_CONFIG_DIR="$work/home/.claude"
unset VYK_UNDER_WRAPPER VYK_HANDOFF_CHILD QEL_TRACE
mkdir -p "$HOME"
poll_pid=""

cleanup() {
    if [ -n "$poll_pid" ] && kill -0 "$poll_pid" 2>/dev/null; then
        kill -TERM "$poll_pid" 2>/dev/null || true
        wait "$poll_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 10 s for a condition (a command), checking every 50 ms.
wait_until() {
    local i
    for i in $(seq 200); do
        if "$@"; then return 0; fi
        sleep 0.05
    done
    echo "demo: timed out waiting for: $*" >&2
    return 1
}

# Starts `vyk poll demo` in the background; its lines go to $1, its diagnostics to $1.err. It
# says on stderr (under the trace switch) when its listener is up.
start_poll() {
    : >"$1"
    QEL_TRACE=1 "$vyk" poll demo --setup </dev/null >"$1" 2>"$1.err" &
    poll_pid=$!
    wait_until grep -q '^\[POLL\] listening on ' "$1.err"
}

stop_poll() {
    kill -TERM "$poll_pid"
    wait "$poll_pid" || true
    poll_pid=""
}

lines_in() { [ "$(wc -l <"$1")" -ge "$2" ]; }

echo "== $("$vyk" --version), home $QEL_HOME"
echo "== starting: vyk poll demo"
start_poll "$work/first.out"

echo "== alice sends while the poll listens (loopback TCP)"
printf 'hello over TCP\n' | "$vyk" send demo alice
wait_until lines_in "$work/first.out" 1
sed 's/^/   poll printed: /' "$work/first.out"

echo "== stopping the poll (SIGTERM); the perch stays registered"
stop_poll

echo "== bob sends while nobody listens (spooled)"
printf 'hello through the spool\n<b>&"quoted"</b>' | "$vyk" send demo bob
echo "   spool: $(ls -A "$QEL_HOME/vykery/demo" | tr '\n' ' ')"

echo "== restarting the poll"
start_poll "$work/second.out"
wait_until lines_in "$work/second.out" 1
sed 's/^/   poll printed: /' "$work/second.out"
stop_poll

echo "== done"
