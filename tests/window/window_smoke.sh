#!/bin/bash
# The window opens under a virtual display, shows the page from its own
# scheme, and closes cleanly on a termination signal.
set -u
# No accessibility bus: it would outlive the test.
export NO_AT_BRIDGE=1 GTK_A11Y=none
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
xvfb-run -a -s "-screen 0 1400x1000x24" bash -c '
  "$1/kestrel" -state-dir "$2/state" 2>"$2/log" &
  pid=$!
  for _ in $(seq 100); do grep -q "window: showing kestrel://app/" "$2/log" && break; sleep 0.2; done
  kill -TERM $pid
  wait $pid
  echo "exit=$?" >>"$2/log"
' _ "$KESTREL_BIN" "$dir"
cat "$dir/log"
grep -q "window: showing kestrel://app/" "$dir/log" || { echo "the page was not shown"; exit 1; }
grep -q "exit=0" "$dir/log" || { echo "the window did not close cleanly"; exit 1; }
