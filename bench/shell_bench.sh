#!/usr/bin/env bash
# Cost of the agent's window, measured by hand on a headless X server.
#
#   bench/shell_bench.sh [--agent PATH] [--devserver PATH | --no-devserver]
#                        [--runs N] [--idle SECONDS] [--keep]
#
# Builds nothing: point it at a built quillmere-agent (default
# build/release/src/lib/quillmere-agent). Each run starts the agent under
# xvfb-run + dbus-run-session with a fresh HOME and XDG directories and
# QMR_API_URL on a local quillmere-devserver (found next to the agent's build,
# or unreachable http://127.0.0.1:9 with --no-devserver), then measures:
#   startup   time from launch to the first `get_state` command of the page
#             (QMR_TRACE_COMMANDS=1 makes the agent log command names)
#   PSS       proportional memory 10 s after launch, from smaps_rollup, of the
#             agent, its WebKitWebProcess and WebKitNetworkProcess children
#   CPU       utime+stime of the whole process tree over --idle seconds
#             (default 60) with the window shown, then the same with the
#             window hidden by a WM_DELETE_WINDOW close request (the agent
#             hides the main window instead of closing while its menu-bar
#             icon is on, which is the default)
# Needs: xvfb-run, dbus-run-session, xdotool, /usr/bin/python3 (ctypes +
# libX11 to send the close request; `xdotool windowunmap` is the fallback).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

agent="$root/build/release/src/lib/quillmere-agent"
devserver=""
use_devserver=1
runs=1
idle=60
keep=0
inner=0
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent="$2"; shift 2 ;;
    --devserver) devserver="$2"; shift 2 ;;
    --no-devserver) use_devserver=0; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --inner) inner=1; shift ;;
    -h|--help) sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

clk_tck="$(getconf CLK_TCK)"

# ---------------------------------------------------------------- helpers --

now() { echo "$EPOCHREALTIME"; }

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

# "pid ticks" for the whole tree of $1.
tree_ticks() {
  local p t
  for p in $(tree_pids "$1"); do
    t="$(cpu_ticks "$p")"
    [ -n "$t" ] && echo "$p $t"
  done
}

# CPU ticks spent by the tree between two tree_ticks snapshots (processes
# born in between count from zero; those gone by the end are not counted).
ticks_delta() {
  awk 'NR==FNR {a[$1]=$2; next} {d += $2 - ($1 in a ? a[$1] : 0)} END {print d+0}' "$1" "$2"
}

pss_kb() {
  awk '/^Pss:/ {print $2; found=1} END {if (!found) print 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0
}

comm_of() { cat "/proc/$1/comm" 2>/dev/null || true; }

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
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

visible_windows() { xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null || true; }

# ------------------------------------------------------------- one run -----
# Runs inside xvfb-run + dbus-run-session; prints one "RESULT ..." line.

one_run() {
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/qmr-shell-bench.XXXXXX")"
  dev_pid="" agent_pid=""
  cleanup() {
    local p
    trap - EXIT
    if [ -n "$agent_pid" ]; then
      local pids; pids="$(tree_pids "$agent_pid" 2>/dev/null || true)"
      kill -TERM "$agent_pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
      for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
    fi
    [ -n "$dev_pid" ] && { kill -TERM "$dev_pid" 2>/dev/null || true; wait "$dev_pid" 2>/dev/null || true; }
    if [ "$keep" = 1 ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
  }
  trap cleanup EXIT

  mkdir -p "$tmp"/{home,config,data,cache,state,runtime}
  chmod 700 "$tmp/runtime"

  local api="http://127.0.0.1:9"
  if [ "$use_devserver" = 1 ]; then
    local port; port="$(free_port)"
    "$devserver" --port "$port" --quiet >"$tmp/devserver.log" 2>&1 &
    dev_pid=$!
    local ok=0
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then ok=1; break; fi
      sleep 0.05
    done
    [ "$ok" = 1 ] || { echo "devserver did not listen on $port" >&2; cat "$tmp/devserver.log" >&2; return 1; }
    api="http://127.0.0.1:$port"
  fi

  # The agent's standard error goes through a FIFO to a reader that stamps
  # each line; the reader is a sibling, so it stays out of the measured tree.
  mkfifo "$tmp/err.fifo"
  (while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done <"$tmp/err.fifo" >"$tmp/agent.err") &
  local t0; t0="$(now)"
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" \
    XDG_CACHE_HOME="$tmp/cache" XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/runtime" \
    QMR_API_URL="$api" QMR_TRACE_COMMANDS=1 \
    "$agent" >"$tmp/agent.out" 2>"$tmp/err.fifo" &
  agent_pid=$!

  # (1) startup: first get_state command.
  local t_state=""
  while [ -z "$t_state" ]; do
    t_state="$(grep -m1 'commande : "get_state"' "$tmp/agent.err" 2>/dev/null | cut -d' ' -f1 || true)"
    [ -n "$t_state" ] && break
    kill -0 "$agent_pid" 2>/dev/null || { echo "agent exited before get_state" >&2; cat "$tmp/agent.err" >&2; return 1; }
    if awk -v a="$t0" -v b="$(now)" 'BEGIN {exit !(b - a > 60)}'; then
      echo "no get_state within 60 s" >&2; tail -n 20 "$tmp/agent.err" >&2; return 1
    fi
    sleep 0.02
  done
  local startup_ms; startup_ms="$(awk -v a="$t0" -v b="$t_state" 'BEGIN {printf "%.0f", (b - a) * 1000}')"

  # (2) PSS 10 s after start.
  sleep "$(awk -v a="$t0" -v b="$(now)" 'BEGIN {s = 10 - (b - a); printf "%.3f", (s > 0 ? s : 0)}')"
  local pss_agent=0 pss_web=0 pss_net=0 pss_other=0 p k c
  for p in $(tree_pids "$agent_pid"); do
    k="$(pss_kb "$p")"; c="$(comm_of "$p")"
    if [ "$p" = "$agent_pid" ]; then pss_agent=$((pss_agent + k))
    else case "$c" in
      WebKitWebProces*) pss_web=$((pss_web + k)) ;;
      WebKitNetworkPr*) pss_net=$((pss_net + k)) ;;
      *) pss_other=$((pss_other + k)) ;;
    esac; fi
  done
  local nprocs; nprocs="$(tree_pids "$agent_pid" | wc -l)"

  # (3) idle CPU, window shown.
  [ -n "$(visible_windows)" ] || echo "warning: no visible Quillmere window before the shown interval" >&2
  tree_ticks "$agent_pid" >"$tmp/cpu0"; local s0; s0="$(now)"
  sleep "$idle"
  tree_ticks "$agent_pid" >"$tmp/cpu1"; local s1; s1="$(now)"
  local shown_ticks; shown_ticks="$(ticks_delta "$tmp/cpu0" "$tmp/cpu1")"
  local shown_secs; shown_secs="$(awk -v a="$s0" -v b="$s1" 'BEGIN {print b - a}')"

  # Hide the window with a close request.
  local win method="WM_DELETE_WINDOW"
  win="$(visible_windows | head -n1)"
  [ -n "$win" ] || { echo "no visible window to hide" >&2; return 1; }
  if ! send_close_request "$win" 2>"$tmp/close.err"; then
    method="xdotool windowunmap"; cat "$tmp/close.err" >&2
    xdotool windowunmap --sync "$win"
  fi
  for _ in $(seq 50); do [ -z "$(visible_windows)" ] && break; sleep 0.1; done
  [ -z "$(visible_windows)" ] || { echo "window still visible after close request" >&2; return 1; }
  kill -0 "$agent_pid" 2>/dev/null || { echo "agent exited on close request" >&2; return 1; }
  sleep 1

  tree_ticks "$agent_pid" >"$tmp/cpu2"; local h0; h0="$(now)"
  sleep "$idle"
  tree_ticks "$agent_pid" >"$tmp/cpu3"; local h1; h1="$(now)"
  local hidden_ticks; hidden_ticks="$(ticks_delta "$tmp/cpu2" "$tmp/cpu3")"
  local hidden_secs; hidden_secs="$(awk -v a="$h0" -v b="$h1" 'BEGIN {print b - a}')"

  echo "RESULT $startup_ms $pss_agent $pss_web $pss_net $pss_other $nprocs" \
       "$shown_ticks $shown_secs $hidden_ticks $hidden_secs $clk_tck $method"
}

if [ "$inner" = 1 ]; then
  one_run
  exit $?
fi

# ------------------------------------------------------------- driver ------

[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 1; }
agent="$(cd "$(dirname "$agent")" && pwd)/$(basename "$agent")"
if [ "$use_devserver" = 1 ] && [ -z "$devserver" ]; then
  devserver="$(dirname "$(dirname "$(dirname "$agent")")")/tools/devserver/quillmere-devserver"
fi
if [ "$use_devserver" = 1 ] && [ ! -x "$devserver" ]; then
  echo "no devserver at $devserver: using unreachable http://127.0.0.1:9" >&2
  use_devserver=0
fi
for tool in xvfb-run dbus-run-session xdotool /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

results=()
for i in $(seq "$runs"); do
  echo "run $i/$runs ..." >&2
  args=(--inner --agent "$agent" --idle "$idle")
  if [ "$use_devserver" = 1 ]; then args+=(--devserver "$devserver"); else args+=(--no-devserver); fi
  [ "$keep" = 1 ] && args+=(--keep)
  line="$(xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
            bash "${BASH_SOURCE[0]}" "${args[@]}" 2> >(grep -v '^dbus-daemon' >&2) | grep '^RESULT ' || true)"
  [ -n "$line" ] || { echo "run $i failed" >&2; continue; }
  results+=("$line")
done
[ ${#results[@]} -gt 0 ] || exit 1

echo
echo "agent: $agent"
if [ "$use_devserver" = 1 ]; then echo "API: local devserver"; else echo "API: http://127.0.0.1:9 (unreachable)"; fi
echo "idle intervals: ${idle} s; CPU in % of one core; PSS in MiB; hide: $(echo "${results[0]}" | cut -d' ' -f13-)"
printf '%s\n' "${results[@]}" | awk '
  BEGIN {
    printf "%-5s %10s %8s %8s %8s %8s %8s %6s %9s %9s\n", "run", "startup_ms", "agent", "web", "network", "other", "PSS_sum", "procs", "cpu_shown", "cpu_hidden"
  }
  {
    n++
    su[n] = $2; a[n] = $3/1024; w[n] = $4/1024; nt[n] = $5/1024; o[n] = $6/1024
    t[n] = ($3 + $4 + $5 + $6)/1024; pr[n] = $7
    cs[n] = 100 * $8 / $12 / $9; ch[n] = 100 * $10 / $12 / $11
    printf "%-5d %10d %8.1f %8.1f %8.1f %8.1f %8.1f %6d %8.2f%% %8.2f%%\n", n, su[n], a[n], w[n], nt[n], o[n], t[n], pr[n], cs[n], ch[n]
  }
  function median(v, n,   i, j, x, s) {
    for (i = 1; i <= n; i++) s[i] = v[i]
    for (i = 2; i <= n; i++) { x = s[i]; for (j = i - 1; j >= 1 && s[j] > x; j--) s[j+1] = s[j]; s[j+1] = x }
    return n % 2 ? s[(n+1)/2] : (s[n/2] + s[n/2+1]) / 2
  }
  END {
    if (n > 1)
      printf "%-5s %10d %8.1f %8.1f %8.1f %8.1f %8.1f %6d %8.2f%% %8.2f%%\n", "med", median(su,n), median(a,n), median(w,n), median(nt,n), median(o,n), median(t,n), median(pr,n), median(cs,n), median(ch,n)
  }'
