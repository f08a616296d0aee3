#!/usr/bin/env bash
# Cost of the agent's window, measured by hand on a headless X server, side by
# side with Chromium showing the same built page (what an Electron-style build
# would cost).
#
#   bench/shell_bench.sh [--agent PATH] [--baseline PATH] [--devserver PATH]
#                        [--no-chromium] [--runs N] [--idle SECONDS]
#                        [--load N] [--flat MINUTES] [--startup] [--keep]
#
# Builds nothing: point it at a built quillmere-agent (default
# build/release/src/lib/quillmere-agent) and at quillmere-devserver (found next
# to the agent's build). --baseline adds a second agent binary (an older build)
# to every round. Each round runs every subject once, one after the other
# (agent, Chromium, baseline; the order turns each round), each in its own
# Xvfb with a private session bus, a fresh HOME and XDG directories, and no
# system bus (so no Bluetooth). The summary gives min/median/max over the
# rounds, with the load average seen at each start.
#
# Scenario: the development server pairs one phone in mode "auto" with the
# first pairing code (the agent then retries Bluetooth every 5 s); --load N
# adds N phones in mode "off" and N other computers. Chromium (Debian's
# chromium --app=) shows the page built in ui/dist, served over loopback with
# a stand-in bridge whose get_state answers the same kind of state (one "auto"
# phone, Bluetooth "off", N phones and computers more) and which sends no
# events.
#
# Measured per subject:
#   startup_ms    launch -> the page's first `get_state` (the agent logs its
#                 commands with QMR_TRACE_COMMANDS=1; the stand-in bridge tells
#                 the bench); --startup measures only this, a launch per round
#   pss_*         tree-local PSS in MiB (bench/tree_pss.cpp: each resident page
#                 divided among the tree's own processes that map it), with the
#                 window shown after the settling time, and after the window has
#                 been hidden for 65 s; anon_* the tree's anonymous memory
#   gl_*          1 when a Mesa driver or libLLVM is mapped in the main process
#                 (agent or Chromium's browser) / in a web or renderer process
#   threads       threads of the main process
#   cpu_*         ticks (1/CLK_TCK s) of the whole tree per 60 s: window shown,
#                 hidden (first minute), hidden (second minute, after the web
#                 view may have gone); cpu_*_web the web processes' part
#   reopen_ms     hidden window asked to show again (the agent started a second
#                 time; Chromium's window mapped) -> the page's header painted;
#                 reactivate_ms the same after 65 s hidden again, the agent
#                 asked over D-Bus (what the second start does once it is up)
#   flat_*        with --flat M: ticks and anonymous MiB of each minute of M
#                 minutes with the window shown, and their first-to-last change
# Needs: Xvfb, dbus-run-session, gdbus, xdotool, chromium, /usr/bin/python3 (ctypes +
# libX11), a C++ compiler for bench/tree_pss.cpp when the dev build has not
# built bench_tree_pss, and root (page frame numbers).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

agent="$root/build/release/src/lib/quillmere-agent"
baseline=""
devserver=""
chromium=1
runs=3
idle=60
load=0
flat=0
startup_only=0
keep=0
inner=""
app_id="app.quillmere.desktop"
tree_pss=""
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --devserver) devserver="$2"; shift 2 ;;
    --no-chromium) chromium=0; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --load) load="$2"; shift 2 ;;
    --flat) flat="$2"; shift 2 ;;
    --startup) startup_only=1; shift ;;
    --keep) keep=1; shift ;;
    --tree-pss) tree_pss="$2"; shift 2 ;;
    --inner) inner="$2"; shift 2 ;;
    -h|--help) sed -n '2,47p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

clk_tck="$(getconf CLK_TCK)"

# ---------------------------------------------------------------- helpers --

now() { echo "$EPOCHREALTIME"; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f", (b - a) * 1000}'; }
sleep_until() { sleep "$(awk -v t="$1" -v n="$(now)" 'BEGIN {s = t - n; printf "%.3f", (s > 0 ? s : 0)}')"; }

# Every descendant of $1, itself included, one pid a line.
tree_pids() {
  local -A kids=()
  local f pid ppid rest
  for f in /proc/[0-9]*/stat; do
    pid="${f#/proc/}"; pid="${pid%/stat}"
    rest="$(cat "$f" 2>/dev/null)" || continue
    rest="${rest##*) }"            # past the command name, which may hold spaces
    ppid="$(echo "$rest" | cut -d' ' -f2)"
    kids[$ppid]+=" $pid"
  done
  local queue=("$1") out=()
  while [ ${#queue[@]} -gt 0 ]; do
    pid="${queue[0]}"; queue=("${queue[@]:1}")
    [ -d "/proc/$pid" ] || continue
    out+=("$pid")
    for c in ${kids[$pid]:-}; do queue+=("$c"); done
  done
  printf '%s\n' "${out[@]}"
}

# utime+stime of one pid, in clock ticks (empty when it is gone).
cpu_ticks() {
  local rest
  rest="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  rest="${rest##*) }"
  echo "$rest" | awk '{print $12 + $13}'
}

comm_of() { cat "/proc/$1/comm" 2>/dev/null || true; }

# What a process of either subject is: web (WebKit's web process, Chromium's
# renderers), net, gpu, or main (everything else).
kind_of() {
  local comm cmd
  comm="$(comm_of "$1")"
  case "$comm" in
    WebKitWebProces*) echo web; return ;;
    WebKitNetworkPr*) echo net; return ;;
  esac
  cmd="$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null || true)"
  case "$cmd" in
    *--type=renderer*) echo web ;;
    *--type=gpu-process*) echo gpu ;;
    *--type=utility*) echo net ;;
    *) echo main ;;
  esac
}

# "pid ticks kind" for the whole tree of $1.
tree_ticks() {
  local p t
  for p in $(tree_pids "$1"); do
    t="$(cpu_ticks "$p")"
    [ -n "$t" ] && echo "$p $t $(kind_of "$p")"
  done
}

# Ticks per 60 s spent between two tree_ticks snapshots taken $3 seconds apart
# (processes born in between count from zero; those gone by the end are not
# counted), by the tree or, with $4, by the processes of that kind.
ticks_per_minute() {
  awk -v secs="$3" -v kind="${4:-}" 'NR==FNR {a[$1]=$2; next}
    kind == "" || $3 == kind {d += $2 - ($1 in a ? a[$1] : 0)}
    END {printf "%.1f", (d + 0) * 60 / secs}' "$1" "$2"
}


free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Tree-local memory of the tree of $1: sets pss_total, anon_total (MiB),
# gl_main and gl_web.
tree_memory() {
  local out p kinds=""
  # shellcheck disable=SC2046
  out="$("$tree_pss" $(tree_pids "$1"))"
  for p in $(echo "$out" | awk '$1 != "total" {print $1}'); do kinds+="$p $(kind_of "$p")"$'\n'; done
  pss_total="$(echo "$out" | awk '$1 == "total" {printf "%.1f", $3 / 1024}')"
  anon_total="$(echo "$out" | awk '$1 == "total" {printf "%.1f", $4 / 1024}')"
  gl_main="$(echo "$out" | awk -v p="$1" '$1 == p {print $6}')"
  gl_web="$(awk 'NR==FNR {k[$1]=$2; next} k[$1] == "web" {g = g || $6} END {print g + 0}' \
            <(printf '%s' "$kinds") <(echo "$out"))"
  { echo "# $(now)"; echo "$out"; } >>"$tmp/memory.txt"
}

# Asks the window $1 to close, as a window manager would (WM_DELETE_WINDOW).
send_close_request() {
  /usr/bin/python3 - "$1" <<'PY'
import ctypes, ctypes.util, sys
x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]
class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

d = x.XOpenDisplay(None)
if not d:
    sys.exit("cannot open display")
win = int(sys.argv[1])
ev = XEvent()
ev.xclient.type = 33  # ClientMessage
ev.xclient.send_event = 1
ev.xclient.display = d
ev.xclient.window = win
ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
ev.xclient.format = 32
ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
ev.xclient.data[1] = 0  # CurrentTime
if not x.XSendEvent(d, win, 0, 0, ctypes.byref(ev)):
    sys.exit("XSendEvent failed")
x.XFlush(d)
x.XCloseDisplay(d)
PY
}

# Waits until the window $1 shows the page's header (dark pixels of the badge
# and the status text on the light bar, in the band 20-40 px from its top; a
# window mapped but not yet drawn is black, an empty page light only), at most
# $2 seconds; prints the moment it did, or nothing.
wait_header_painted() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import ctypes, ctypes.util, subprocess, sys, time
x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XGetImage.restype = ctypes.c_void_p
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x.XGetPixel.restype = ctypes.c_ulong
x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x.XDestroyImage.argtypes = [ctypes.c_void_p]
x.XSetErrorHandler.argtypes = [ctypes.c_void_p]

class Attrs(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attrs)]
HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x.XSetErrorHandler(ctypes.cast(HANDLER, ctypes.c_void_p))

d = x.XOpenDisplay(None)
# "name:TITLE": whichever window with that title shows (a window whose
# process ended while hidden comes back as a new window).
target, limit = sys.argv[1], float(sys.argv[2])
win = None if target.startswith("name:") else int(target)
end = time.time() + limit
while time.time() < end:
    if win is None:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + target[5:] + "$"],
                               capture_output=True, text=True).stdout.split()
        if not found:
            time.sleep(0.005)
            continue
        win = int(found[0])
    a = Attrs()
    if x.XGetWindowAttributes(d, win, ctypes.byref(a)) and a.map_state == 2:  # IsViewable
        img = x.XGetImage(d, win, 0, 20, min(a.width, 400), 20, 0xFFFFFFFF, 2)  # ZPixmap
        if img:
            dark = light = False
            for yy in range(0, 20, 2):
                for xx in range(0, min(a.width, 400), 2):
                    p = x.XGetPixel(img, xx, yy)
                    r, g, b = (p >> 16) & 255, (p >> 8) & 255, p & 255
                    dark = dark or (r < 110 and g < 110 and b < 110)
                    light = light or (r > 230 and g > 230 and b > 230)
                if dark and light:
                    break
            x.XDestroyImage(img)
            if dark and light:
                print(f"{time.time():.6f}")
                sys.exit(0)
    time.sleep(0.005)
PY
}

visible_windows() { xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null || true; }
any_windows() { xdotool search --name '^Quillmere$' 2>/dev/null || true; }

# The state the stand-in bridge answers: the agent's screen in the same
# scenario (loaded, online, one "auto" phone, Bluetooth "off"), with $1 phones
# in mode "off" and $1 other computers more.
stand_in_state() {
  /usr/bin/python3 - "$1" <<'PY'
import json, sys
n = int(sys.argv[1])
when = "2026-05-20T10:00:00Z"
phones = [{"id": "ph_000000000000", "name": "Pixel", "platform": "android", "proximityMode": "auto",
           "pairedAt": when}]
phones += [{"id": f"ph_{i:012x}", "name": f"Téléphone {i}", "platform": "ios", "proximityMode": "off",
            "pairedAt": when} for i in range(1, n + 1)]
computers = [{"id": f"cmp_{i:012x}", "name": f"Ordinateur {i}", "platform": "macos", "kind": "laptop",
              "osVersion": "macOS 15.1", "state": "unlocked", "battery": None, "onMains": True,
              "lastSeenAt": when} for i in range(n)]
state = {"loaded": True,
         "local": {"name": "Mac", "model": "Mac", "platform": "macos", "osLabel": "macOS", "kind": "desktop"},
         "power": {"battery": None, "onMains": True}, "sessionLocked": False, "online": True, "apiError": None,
         "computerId": "cmp_aaaaaaaaaaaa", "phones": phones, "otherComputers": computers,
         "pairing": {"code": "K7Q2-9XTR", "url": "quillmere://pair/K7Q2-9XTR", "expiresAt": when},
         "bluetooth": {"status": "off", "connectedPhones": []}, "skipBluetoothStep": False,
         "launchAtLogin": False, "menuBarIcon": True}
print(json.dumps(state, ensure_ascii=False, separators=(",", ":")))
PY
}

# Serves ui/dist on port $1 with the stand-in bridge; logs "<time> get_state"
# to $2 when the page asks.
serve_page() {
  exec /usr/bin/python3 - "$1" "$2" "$root/ui/dist" "$tmp/state.json" <<'PY'
import http.server, sys, time, os
port, log, dist, state_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
state = open(state_file, "rb").read()
BRIDGE = b"""
window.__QMR__ = Object.freeze({
  invoke(cmd) {
    if (cmd === 'get_state') return fetch('/__get_state').then((r) => r.json());
    return Promise.resolve(null);
  },
  listen() { return Promise.resolve(() => {}); },
});
"""
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=dist, **k)
    def log_message(self, *a):
        pass
    def send(self, body, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/__get_state":
            with open(log, "a") as f:
                f.write(f"{time.time():.6f} get_state\n")
            return self.send(state, "application/json")
        if self.path == "/__bridge.js":
            return self.send(BRIDGE, "text/javascript")
        if self.path in ("/", "/index.html"):
            html = open(os.path.join(dist, "index.html"), "rb").read()
            html = html.replace(b"<head>", b'<head><script src="/__bridge.js"></script>', 1)
            return self.send(html, "text/html; charset=utf-8")
        return super().do_GET()
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
}

# ------------------------------------------------------------- one run -----
# Runs on its own X server with a private session bus; prints one
# "RESULT <subject> key=value..." line.

results=()
note() { results+=("$1=$2"); }

# Ticks of the shown window, with the per-minute series when --flat asks.
measure_shown() {
  local pid="$1" t0 t1 s0 s1
  tree_ticks "$pid" >"$tmp/cpu0"; s0="$(now)"
  sleep "$idle"
  tree_ticks "$pid" >"$tmp/cpu1"; s1="$(now)"
  local secs; secs="$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.6f", b - a}')"
  note cpu_shown "$(ticks_per_minute "$tmp/cpu0" "$tmp/cpu1" "$secs")"
  note cpu_shown_web "$(ticks_per_minute "$tmp/cpu0" "$tmp/cpu1" "$secs" web)"
  if [ "$flat" -gt 0 ]; then
    local i first_anon="" last_anon="" first_t="" last_t="" ticks
    for i in $(seq "$flat"); do
      tree_ticks "$pid" >"$tmp/f0"; t0="$(now)"
      sleep 60
      tree_ticks "$pid" >"$tmp/f1"; t1="$(now)"
      ticks="$(ticks_per_minute "$tmp/f0" "$tmp/f1" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')")"
      tree_memory "$pid"
      echo "flat minute $i: $ticks ticks, anon $anon_total MiB, tree PSS $pss_total MiB" >&2
      [ -z "$first_t" ] && { first_t="$ticks"; first_anon="$anon_total"; }
      last_t="$ticks"; last_anon="$anon_total"
    done
    note flat_ticks_first "$first_t"; note flat_ticks_last "$last_t"
    note flat_anon_first "$first_anon"; note flat_anon_last "$last_anon"
    note flat_anon_change "$(awk -v a="$first_anon" -v b="$last_anon" 'BEGIN {printf "%.1f", b - a}')"
  fi
}

# Hidden: the first minute, then memory at 65 s, then a second minute.
measure_hidden() {
  local pid="$1" hidden_at="$2" s0 s1 secs
  sleep_until "$(awk -v t="$hidden_at" 'BEGIN {printf "%.6f", t + 2}')"
  tree_ticks "$pid" >"$tmp/cpu2"; s0="$(now)"
  sleep "$idle"
  tree_ticks "$pid" >"$tmp/cpu3"; s1="$(now)"
  secs="$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.6f", b - a}')"
  note cpu_hidden "$(ticks_per_minute "$tmp/cpu2" "$tmp/cpu3" "$secs")"
  note cpu_hidden_web "$(ticks_per_minute "$tmp/cpu2" "$tmp/cpu3" "$secs" web)"
  sleep_until "$(awk -v t="$hidden_at" 'BEGIN {printf "%.6f", t + 65}')"
  tree_memory "$pid"
  note pss_hidden "$pss_total"; note anon_hidden "$anon_total"
  note web_processes_hidden "$(tree_pids "$pid" | while read -r p; do kind_of "$p"; done | grep -c '^web$' || true)"
  tree_ticks "$pid" >"$tmp/cpu4"; s0="$(now)"
  sleep "$idle"
  tree_ticks "$pid" >"$tmp/cpu5"; s1="$(now)"
  secs="$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.6f", b - a}')"
  note cpu_hidden_late "$(ticks_per_minute "$tmp/cpu4" "$tmp/cpu5" "$secs")"
}

run_agent() {
  local subject="$1" binary="$2"
  local port; port="$(free_port)"
  local phones=(--phone "Pixel:android:auto") i
  for ((i = 1; i <= load; i++)); do phones+=(--phone "Téléphone $i:ios:off" --computer "Ordinateur $i"); done
  "$devserver" --port "$port" "${phones[@]}" >"$tmp/devserver.log" 2>&1 &
  dev_pid=$!
  local ok=0
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then ok=1; break; fi
    sleep 0.05
  done
  [ "$ok" = 1 ] || { echo "devserver did not listen on $port" >&2; cat "$tmp/devserver.log" >&2; return 1; }

  local envs=(HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
              XDG_CACHE_HOME="$tmp/cache" XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/runtime"
              QMR_API_URL="http://127.0.0.1:$port" QMR_TRACE_COMMANDS=1
              DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/no-system-bus")
  # The agent's standard error goes through a FIFO to a reader that stamps
  # each line; the reader is a sibling, so it stays out of the measured tree.
  mkfifo "$tmp/err.fifo"
  (while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done <"$tmp/err.fifo" >"$tmp/agent.err") &
  local t0; t0="$(now)"
  env "${envs[@]}" "$binary" >"$tmp/agent.out" 2>"$tmp/err.fifo" &
  main_pid=$!

  # Start: first get_state.
  local t_state=""
  while [ -z "$t_state" ]; do
    t_state="$(grep -m1 'commande : "get_state"' "$tmp/agent.err" 2>/dev/null | cut -d' ' -f1 || true)"
    [ -n "$t_state" ] && break
    kill -0 "$main_pid" 2>/dev/null || { echo "agent exited before get_state" >&2; cat "$tmp/agent.err" >&2; return 1; }
    if awk -v a="$t0" -v b="$(now)" 'BEGIN {exit !(b - a > 60)}'; then
      echo "no get_state within 60 s" >&2; tail -n 20 "$tmp/agent.err" >&2; return 1
    fi
    sleep 0.01
  done
  note startup_ms "$(ms_between "$t0" "$t_state")"
  [ "$startup_only" = 1 ] && return 0

  # Settle: the phone (and the load) listed, Bluetooth tried and failed once
  # (the phone can be paired before the channel is up: the next periodic
  # sync then lists it, up to 30 s later).
  for _ in $(seq 900); do
    grep -q '\[ble\] Bluetooth indisponible' "$tmp/agent.err" && break
    sleep 0.1
  done
  grep -q '\[ble\]' "$tmp/agent.err" || echo "warning: the agent has not tried Bluetooth" >&2
  local settle_until; settle_until="$(awk -v t="$(now)" 'BEGIN {printf "%.6f", t + 5}')"
  if [ "$load" -gt 0 ]; then
    for _ in $(seq 600); do
      [ "$(grep -c 'paired as' "$tmp/devserver.log" || true)" -ge $((load + 1)) ] && break
      sleep 0.5
    done
    settle_until="$(awk -v t="$(now)" 'BEGIN {printf "%.6f", t + 30}')"
  fi
  sleep_until "$settle_until"

  tree_memory "$main_pid"
  note pss_shown "$pss_total"; note anon_shown "$anon_total"
  note gl_main "$gl_main"; note gl_web "$gl_web"
  note threads "$(ls "/proc/$main_pid/task" | wc -l)"
  [ -n "$(visible_windows)" ] || echo "warning: no visible Quillmere window before the shown interval" >&2
  measure_shown "$main_pid"

  # Hide with a close request (the agent hides its window while the menu-bar
  # icon is on, which is the default).
  local win; win="$(visible_windows | head -n1)"
  [ -n "$win" ] || { echo "no visible window to hide" >&2; return 1; }
  send_close_request "$win"
  for _ in $(seq 50); do [ -z "$(visible_windows)" ] && break; sleep 0.1; done
  [ -z "$(visible_windows)" ] || { echo "window still visible after close request" >&2; return 1; }
  kill -0 "$main_pid" 2>/dev/null || { echo "agent exited on close request" >&2; return 1; }
  measure_hidden "$main_pid" "$(now)"

  # Reopen: starting the agent again shows the running one's window.
  local r0; r0="$(now)"
  env "${envs[@]}" "$binary" >/dev/null 2>&1 &
  # A window hidden long enough comes back as a new window.
  local painted; painted="$(wait_header_painted "name:Quillmere" 10)"
  if [ -n "$painted" ]; then note reopen_ms "$(ms_between "$r0" "$painted")"; else echo "no header within 10 s of reopening" >&2; fi

  # The same without the second process's own start: hidden for 65 s again,
  # then the running instance is activated over D-Bus, as the second one does.
  sleep 2
  win="$(visible_windows | head -n1)"
  send_close_request "$win"
  sleep 65
  r0="$(now)"
  gdbus call --session --dest "$app_id" --object-path "/${app_id//.//}" \
    --method org.gtk.Application.Activate '{}' >/dev/null 2>&1 &
  painted="$(wait_header_painted "name:Quillmere" 10)"
  if [ -n "$painted" ]; then note reactivate_ms "$(ms_between "$r0" "$painted")"; else echo "no header within 10 s of activating" >&2; fi
}

run_chromium() {
  local port; port="$(free_port)"
  stand_in_state "$load" >"$tmp/state.json"
  serve_page "$port" "$tmp/page.log" &
  dev_pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  local t0; t0="$(now)"
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime" \
    chromium --no-sandbox --user-data-dir="$tmp/chromium" --no-first-run --no-default-browser-check \
    --password-store=basic --window-size=1280,800 --app="http://127.0.0.1:$port/index.html" \
    >"$tmp/chromium.log" 2>&1 &
  main_pid=$!
  local t_state=""
  while [ -z "$t_state" ]; do
    t_state="$(head -n1 "$tmp/page.log" 2>/dev/null | cut -d' ' -f1 || true)"
    [ -n "$t_state" ] && break
    kill -0 "$main_pid" 2>/dev/null || { echo "chromium exited" >&2; tail "$tmp/chromium.log" >&2; return 1; }
    if awk -v a="$t0" -v b="$(now)" 'BEGIN {exit !(b - a > 60)}'; then echo "no get_state from chromium" >&2; return 1; fi
    sleep 0.01
  done
  note startup_ms "$(ms_between "$t0" "$t_state")"
  [ "$startup_only" = 1 ] && return 0
  sleep_until "$(awk -v t="$t0" -v l="$load" 'BEGIN {printf "%.6f", t + (l > 0 ? 45 : 15)}')"

  tree_memory "$main_pid"
  note pss_shown "$pss_total"; note anon_shown "$anon_total"
  note gl_main "$gl_main"; note gl_web "$gl_web"
  note threads "$(ls "/proc/$main_pid/task" | wc -l)"
  measure_shown "$main_pid"

  # An application built on Chromium hides its window: unmapped.
  local win; win="$(visible_windows | head -n1)"
  [ -n "$win" ] || { echo "no visible Chromium window" >&2; return 1; }
  xdotool windowunmap --sync "$win"
  measure_hidden "$main_pid" "$(now)"
  local r0; r0="$(now)"
  xdotool windowmap "$win"
  local painted; painted="$(wait_header_painted "$win" 10)"
  [ -n "$painted" ] && note reopen_ms "$(ms_between "$r0" "$painted")"
}

one_run() {
  local subject="$1" binary="${2:-}"
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/qmr-shell-bench.XXXXXX")"
  dev_pid="" main_pid=""
  cleanup() {
    local p pids
    trap - EXIT
    if [ -n "$main_pid" ]; then
      pids="$(tree_pids "$main_pid" 2>/dev/null || true)"
      kill -TERM "$main_pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$main_pid" 2>/dev/null || break; sleep 0.1; done
      for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
    fi
    [ -n "$dev_pid" ] && { kill -TERM "$dev_pid" 2>/dev/null || true; wait "$dev_pid" 2>/dev/null || true; }
    if [ "$keep" = 1 ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
  }
  trap cleanup EXIT
  mkdir -p "$tmp"/{home,config,data,cache,state,runtime}
  chmod 700 "$tmp/runtime"
  note load1 "$(cut -d' ' -f1 /proc/loadavg)"
  if [ "$subject" = chromium ]; then run_chromium; else run_agent "$subject" "$binary"; fi
  echo "RESULT $subject ${results[*]}"
}

if [ -n "$inner" ]; then
  one_run "$inner" "$agent"
  exit $?
fi

# ------------------------------------------------------------- driver ------

resolve() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 1; }
agent="$(resolve "$agent")"
if [ -n "$baseline" ]; then
  [ -x "$baseline" ] || { echo "no baseline agent at $baseline" >&2; exit 1; }
  baseline="$(resolve "$baseline")"
fi
[ -n "$devserver" ] || devserver="$(dirname "$(dirname "$(dirname "$agent")")")/tools/devserver/quillmere-devserver"
[ -x "$devserver" ] || { echo "no devserver at $devserver" >&2; exit 1; }
devserver="$(resolve "$devserver")"
for tool in Xvfb dbus-run-session gdbus xdotool /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
if [ "$chromium" = 1 ]; then
  command -v chromium >/dev/null || { echo "missing chromium (or pass --no-chromium)" >&2; exit 1; }
  [ -f "$root/ui/dist/index.html" ] || { echo "the page is not built: cd ui && npm run build" >&2; exit 1; }
fi
[ "$(id -u)" = 0 ] || { echo "tree-local PSS reads page frame numbers: run as root" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/qmr-shell-bench-driver.XXXXXX")"
trap 'rm -rf "$work"' EXIT
if [ -z "$tree_pss" ]; then
  tree_pss="$root/build/dev/bench/bench_tree_pss"
  if [ ! -x "$tree_pss" ]; then
    tree_pss="$work/tree_pss"
    "${CXX:-c++}" -O2 -std=c++20 -o "$tree_pss" "$here/tree_pss.cpp"
  fi
fi

subjects=(agent)
[ "$chromium" = 1 ] && subjects+=(chromium)
[ -n "$baseline" ] && subjects+=(baseline)

# Runs one subject on its own X server (Xvfb picks a free display itself).
run_on_display() {
  local subject="$1" binary="$agent"
  [ "$subject" = baseline ] && binary="$baseline"
  local dfile="$work/display.$subject" xpid
  rm -f "$dfile"
  Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp 5>"$dfile" 2>/dev/null &
  xpid=$!
  for _ in $(seq 100); do [ -s "$dfile" ] && break; sleep 0.05; done
  [ -s "$dfile" ] || { echo "Xvfb did not start" >&2; kill "$xpid"; return 1; }
  DISPLAY=":$(head -n1 "$dfile")" dbus-run-session -- \
    bash "${BASH_SOURCE[0]}" --inner "$subject" --agent "$binary" --devserver "$devserver" --idle "$idle" \
      --load "$load" --flat "$flat" --tree-pss "$tree_pss" $([ "$keep" = 1 ] && echo --keep) \
      $([ "$startup_only" = 1 ] && echo --startup) \
    2> >(grep -v -E '^dbus-daemon|SpiRegistry' >&2) | grep '^RESULT ' || true
  kill "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
}

lines=()
for i in $(seq "$runs"); do
  n=${#subjects[@]}
  for j in $(seq 0 $((n - 1))); do
    s="${subjects[$(((i - 1 + j) % n))]}"
    echo "round $i/$runs: $s ..." >&2
    line="$(run_on_display "$s")"
    if [ -n "$line" ]; then lines+=("$line"); echo "$line" >&2; else echo "round $i: $s failed" >&2; fi
  done
done
[ ${#lines[@]} -gt 0 ] || exit 1

echo
echo "agent: $agent"
[ -n "$baseline" ] && echo "baseline: $baseline"
echo "scenario: one phone in mode auto, no Bluetooth; $load phones and $load computers more; idle intervals ${idle} s"
echo "figures: min / median / max over the rounds; cpu in ticks per 60 s (CLK_TCK $clk_tck); memory in MiB"
printf '%s\n' "${lines[@]}" | awk '
  {
    s = $2
    if (!(s in seen)) { seen[s] = 1; order[++ns] = s }
    for (i = 3; i <= NF; i++) {
      split($i, kv, "=")
      k = kv[1]
      if (!(k in kseen)) { kseen[k] = 1; keys[++nk] = k }
      n = ++cnt[s, k]
      val[s, k, n] = kv[2] + 0
    }
  }
  function stats(s, k,   n, i, j, x, v) {
    n = cnt[s, k]
    if (n == 0) return "-"
    for (i = 1; i <= n; i++) v[i] = val[s, k, i]
    for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j+1] = v[j]; v[j+1] = x }
    return sprintf("%g / %g / %g", v[1], (n % 2 ? v[(n+1)/2] : (v[n/2] + v[n/2+1]) / 2), v[n])
  }
  END {
    printf "%-22s", "measure"
    for (j = 1; j <= ns; j++) printf " %-26s", order[j]
    printf "\n"
    for (i = 1; i <= nk; i++) {
      printf "%-22s", keys[i]
      for (j = 1; j <= ns; j++) printf " %-26s", stats(order[j], keys[i])
      printf "\n"
    }
  }'
