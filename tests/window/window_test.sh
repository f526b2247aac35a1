#!/bin/bash
# The window under a virtual display: the page's stylesheet applies, its
# script runs, and its requests through the window's scheme get the right
# answers (checked by a probe script run in the page); a snapshot of the
# window is kept; a termination signal with long polls in flight closes it
# cleanly and at once. While a device job runs, closing is refused, and a
# later signal still closes the window once the job has ended. Long polls of
# a page that reloads end with it.
#
# usage: window_test.sh BIN_DIR ICON_PNG ARTIFACT_DIR
set -u
bin=$1 icon=$2 artifacts=$3
# No accessibility bus: it would outlive the test.
export NO_AT_BRIDGE=1 GTK_A11Y=none KESTREL_SIM_BLE=1
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/state" "$dir/lib/plays/probe" "$dir/probe" "$dir/busy" "$dir/reload" "$artifacts"
cp "$icon" "$dir/lib/plays/probe/cover.png"
printf '{"libraryDir": "%s"}\n' "$dir/lib" >"$dir/state/settings.json"
cp "$here/probe.js" "$here/module.js" "$dir/probe/"
cp "$here/busy_probe.js" "$dir/busy/probe.js"
cp "$here/reload_probe.js" "$dir/reload/probe.js"
rm -f "$artifacts/snapshot.png"

xvfb-run -a -s "-screen 0 1400x1000x24" bash -c '
  # A termination signal, then at most 30 s before the process is killed.
  stop() {
    kill -TERM $1
    for _ in $(seq 300); do kill -0 $1 2>/dev/null || break; sleep 0.1; done
    kill -0 $1 2>/dev/null && kill -KILL $1
    wait $1
  }

  KESTREL_WINDOW_PROBE="$2/probe" "$1/kestrel" -state-dir "$2/state" 2>"$2/log" &
  pid=$!
  for _ in $(seq 600); do [[ -f $2/probe/result.json ]] && break; sleep 0.1; done
  start=$(date +%s%N)
  stop $pid
  echo "exit=$? quit_ms=$((($(date +%s%N) - start) / 1000000))" >>"$2/notes"

  # A simulated device that never answers keeps a backup job waiting.
  "$1/kestrel-sim" --pty --mute >"$2/sim.out" 2>/dev/null &
  sim=$!
  for _ in $(seq 50); do [[ -s $2/sim.out ]] && break; sleep 0.1; done
  export KESTREL_EXTRA_PORTS="$(head -n1 "$2/sim.out")=303a:1001:SIMKESTREL01:USB JTAG/serial debug unit"
  KESTREL_WINDOW_PROBE="$2/busy" "$1/kestrel" -state-dir "$2/state" 2>"$2/busy.log" &
  pid=$!
  for _ in $(seq 600); do [[ -f $2/busy/result.json ]] && break; sleep 0.1; done
  kill -TERM $pid
  sleep 1
  kill -0 $pid 2>/dev/null && echo "refused=1" >>"$2/notes"
  # The page cancels the job after a few seconds; until the window closes,
  # every signal asks again.
  for i in $(seq 60); do
    kill -0 $pid 2>/dev/null || break
    if ((i % 2)); then kill -INT $pid; else kill -TERM $pid; fi
    sleep 0.5
  done
  kill -0 $pid 2>/dev/null && kill -KILL $pid
  wait $pid
  echo "busy_exit=$?" >>"$2/notes"
  kill $sim

  # The page reloads with long polls running; the workers serving them are
  # counted by name. The community site and the release manifest point at a
  # closed local port, so the requests of the new page end at once and only
  # the polls of the old page could still hold workers.
  workers() { grep -lx "page request" /proc/$1/task/*/comm 2>/dev/null | wc -l; }
  KESTREL_RELEASE_MANIFEST=http://127.0.0.1:9/latest.json KESTREL_WINDOW_PROBE="$2/reload" \
    "$1/kestrel" -state-dir "$2/state" -origin http://127.0.0.1:9 2>"$2/reload.log" &
  pid=$!
  for _ in $(seq 600); do [[ -f $2/reload/result.json ]] && break; sleep 0.1; done
  echo "before=$(workers $pid)" >>"$2/notes"
  sleep 3
  echo "after=$(workers $pid)" >>"$2/notes"
  stop $pid
' _ "$bin" "$dir"
cat "$dir/log" "$dir/busy.log" "$dir/reload.log" "$dir/notes"
[[ -f $dir/probe/snapshot.png ]] && cp "$dir/probe/snapshot.png" "$artifacts/snapshot.png"
[[ -f $dir/probe/result.json ]] || { echo "the probe never answered"; exit 1; }
cp "$dir/probe/result.json" "$artifacts/result.json"
/usr/bin/python3 - "$dir/probe/result.json" "$dir/log" "$artifacts/snapshot.png" "$dir/busy" \
  "$dir/busy.log" "$dir/reload.log" "$dir/notes" <<'PY'
import json, os, re, sys
got = json.load(open(sys.argv[1]))
log = open(sys.argv[2]).read()
busyLog = open(sys.argv[5]).read()
reloadLog = open(sys.argv[6]).read()
notes = open(sys.argv[7]).read()
print(json.dumps(got, indent=1))
failures = []
def want(name, ok):
    if not ok:
        failures.append(f"{name}: {json.dumps(got.get(name))}")
def served(name, status, type_prefix):
    a = got.get(name) or {}
    want(name, a.get("status") == status and (a.get("type") or "").startswith(type_prefix))
want("background", got.get("background") == "rgb(12, 12, 13)")
want("pageRan", got.get("pageRan") is True)
served("state", 200, "application/json")
want("version", isinstance(got.get("version"), str) and got["version"] != "")
served("noToken", 403, "text/plain")
served("page", 200, "text/html")
served("script", 200, "text/javascript")
served("view", 200, "text/javascript")
served("style", 200, "text/css")
served("svg", 200, "image/svg+xml")
served("png", 200, "image/png")
served("range", 206, "image/png")
want("range", (got.get("range") or {}).get("length") == 10 and
     re.fullmatch(r"bytes 0-9/\d+", (got.get("range") or {}).get("range") or ""))
want("svgWidth", (got.get("svgWidth") or 0) > 0)
want("pngWidth", got.get("pngWidth") == 1024)
want("module", got.get("module") == 42)
want("inFlight", got.get("inFlight") is True)
m = re.search(r"^exit=(\d+) quit_ms=(\d+)", notes, re.M)
if not m or m.group(1) != "0":
    failures.append("the window did not close cleanly")
elif int(m.group(2)) > 10000:
    failures.append(f"quitting waited for the long polls: {m.group(2)} ms")
try:
    busy = json.load(open(os.path.join(sys.argv[4], "result.json")))
except OSError:
    busy = {}
if busy.get("active") is not True:
    failures.append(f"no device job ran: {json.dumps(busy)}")
elif "refused=1" not in notes:
    failures.append("the window closed while a device job ran")
elif "busy_exit=0" not in notes:
    failures.append("after a refused close, the signals did not close the window")
before = re.search(r"before=(\d+)", notes)
after = re.search(r"after=(\d+)", notes)
if not before or int(before.group(1)) < 4:
    failures.append("the long polls before the reload were not seen")
elif not after or int(after.group(1)) >= 4:
    failures.append("the long polls of a page that went away kept running")
for line in re.findall(r"window: (?:cannot|no snapshot|the built-in icon).*", log):
    failures.append(line)
if re.search(r"AddressSanitizer|runtime error:", log + busyLog + reloadLog):
    failures.append("the sanitizers reported a fault")
if not os.path.exists(sys.argv[3]) or os.path.getsize(sys.argv[3]) == 0:
    failures.append("no snapshot")
for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
PY
