#!/usr/bin/python3
"""The real agent under Xvfb with a private session bus:

- the window "Quillmere" is mapped and the page served from the asset table
  calls get_state;
- a fake StatusNotifier host sees the tray item with its three-item menu, and
  a symbolic icon (which hosts recolour) in the item's icon theme path, with
  its regular variant beside it;
- a close request (WM_DELETE_WINDOW) only hides the window while the menu-bar
  preference is on; hidden long enough (shortened here), the window lets its
  web process go; a second start brings the window back, its page loaded
  again and asking for the state, and exits 0;
- "Quitter" in the tray menu ends the agent with status 0;
- with the menu-bar preference off there is no tray item, and closing the
  window ends the agent with status 0.

Run as: xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
        /usr/bin/python3 agent_e2e.py --agent PATH --out DIR
"""
import argparse
import atexit
import ctypes
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))


def fail(msg):
    print(f"E2E FAILED: {msg}", flush=True)
    raise SystemExit(1)


def wait_for(what, predicate, timeout=60.0, interval=0.25):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    fail(f"timed out waiting for {what}")


def visible_windows(name):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                       capture_output=True, text=True)
    return [w for w in r.stdout.split() if w]


def map_state(wid):
    r = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return "gone"


def geometry(wid):
    """Position and size of a window, as xdotool reads them."""
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(wid)], capture_output=True, text=True)
    fields = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
    return {k: fields.get(k) for k in ("X", "Y", "WIDTH", "HEIGHT")}


def descendants(pid, prefix):
    """The processes below `pid` whose name starts with `prefix`."""
    parent, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z":
            continue
        parent[int(entry)] = int(fields[1])
        names[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
    found = []
    for p, name in names.items():
        if not name.startswith(prefix):
            continue
        up = parent.get(p, 0)
        while up > 1 and up != pid:
            up = parent.get(up, 0)
        if up == pid:
            found.append(p)
    return found


def left_behind(agent_pid, binary):
    """The processes below this one, outside the agent's own tree, that run
    the agent's binary (named "exe" until it renames itself) or WebKit's."""
    mine = set(descendants(agent_pid, "")) | {agent_pid}
    found = []
    for p in descendants(os.getpid(), ""):
        try:
            exe = os.readlink(f"/proc/{p}/exe")
        except OSError:
            continue
        if p not in mine and (exe == os.path.realpath(binary) or "webkit" in exe.lower()):
            found.append(p)
    return found


def web_processes(pid):
    """The WebKitWebProcess processes under the agent (its window's process starts them)."""
    return descendants(pid, "WebKitWebProces")


def send_wm_delete(wid):
    """Asks the window to close the way a window manager does: a WM_PROTOCOLS
    client message carrying WM_DELETE_WINDOW (xdotool windowclose would
    destroy the window instead)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x.XOpenDisplay(None)
    if not dpy:
        fail("cannot open the X display")
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.send_event = 1
    ev.xclient.display = dpy
    ev.xclient.window = int(wid)
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0  # CurrentTime
    x.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def menu_items(bus, name, item_path):
    item = bus.get_object(name, item_path)
    props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
    iface = "org.kde.StatusNotifierItem"
    title = str(props.Get(iface, "Title"))
    menu_path = str(props.Get(iface, "Menu"))
    menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    items = []
    for child in layout[2]:
        cid, cprops = int(child[0]), child[1]
        if str(cprops.get("type", "standard")) == "separator" or not bool(cprops.get("visible", True)):
            continue
        items.append((cid, str(cprops.get("label", "")), bool(cprops.get("enabled", True))))
    return title, menu, items


def tray_icon(bus, name, item_path):
    props = dbus.Interface(bus.get_object(name, item_path), dbus.PROPERTIES_IFACE)
    iface = "org.kde.StatusNotifierItem"
    return str(props.Get(iface, "IconName")), str(props.Get(iface, "IconThemePath"))


def click(menu, item_id):
    menu.Event(dbus.Int32(item_id), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--identifier", default="app.quillmere.desktop")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    home = tempfile.mkdtemp(prefix="qmr-e2e-")
    atexit.register(shutil.rmtree, home, True)
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": runtime,
        # Nothing answers here: the server link fails quietly and retries.
        "QMR_API_URL": "http://127.0.0.1:9",
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-system-bus"),
        "QMR_TRACE_COMMANDS": "1",
        "NO_AT_BRIDGE": "1",
        # A hidden window's web process goes after 3 s instead of a minute.
        "QMR_RELEASE_HIDDEN_VIEW_MS": "3000",
    })
    env.pop("QMR_RELAUNCH_HIDDEN", None)

    host = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_sni_host.py")],
                            stdout=subprocess.PIPE, text=True)
    if host.stdout.readline().strip() != "READY":
        fail("the fake StatusNotifier host did not start")

    log_path = os.path.join(args.out, "agent.log")
    log = open(log_path, "w")
    agent = subprocess.Popen([args.agent], env=env, stdout=log, stderr=subprocess.STDOUT)
    bus = dbus.SessionBus()
    try:
        # 1. The window is mapped and its page asks for the state.
        wid = wait_for("the window Quillmere", lambda: visible_windows("Quillmere"))[0]
        if map_state(wid) != "IsViewable":
            fail(f"window {wid} is not viewable: {map_state(wid)}")
        wait_for("get_state from the page", lambda: '[shell] commande : "get_state"' in open(log_path).read(), 60)
        wait_for("the app-state subscription",
                 lambda: '[shell] commande : "plugin:event|listen"' in open(log_path).read(), 30)
        time.sleep(2)  # let the page paint its first state
        refused = [l for l in open(log_path) if l.startswith("[shell] refus")]
        if refused:
            fail(f"the page's calls were refused: {refused}")
        shot = os.path.join(args.out, "window.png")
        subprocess.run(["import", "-window", "root", shot], check=True)
        print(f"screenshot: {shot}", flush=True)

        # 2. The tray item and its menu.
        ready, _, _ = select.select([host.stdout], [], [], 30)
        if not ready:
            fail("no tray item registered with the host")
        line = host.stdout.readline().strip()
        if not line.startswith("ITEM "):
            fail(f"unexpected host output: {line}")
        _, name, path = line.split(" ", 2)
        title, menu, items = wait_for("the tray menu", lambda: (lambda r: r if len(r[2]) == 3 else None)(
            menu_items(bus, name, path)), 30)
        labels = [label for _, label, _ in items]
        if title != "Quillmere":
            fail(f"tray title is {title!r}")
        if labels != ["Verrouiller maintenant", "Ouvrir Quillmere", "Quitter"]:
            fail(f"tray menu is {labels}")
        if not all(enabled for _, _, enabled in items):
            fail(f"a tray item is disabled: {items}")
        icon_name, theme_path = tray_icon(bus, name, path)
        if not icon_name.endswith("-symbolic"):
            fail(f"the tray names {icon_name!r}, not a symbolic icon")
        for f in (icon_name + ".svg", icon_name[:-len("-symbolic")] + ".png"):
            if not os.path.isfile(os.path.join(theme_path, f)):
                fail(f"no {f} in the tray's icon theme path {theme_path}")
        by_label = {label: cid for cid, label, _ in items}

        # The menu's lock reaches the session lock (none answers here).
        click(menu, by_label["Verrouiller maintenant"])
        wait_for("the menu's lock attempt",
                 lambda: "[tray] verrouillage impossible : SACLockScreenImmediate a renvoyé" in open(log_path).read(), 15)

        # 3. A close request hides the window; the agent goes on, and once the
        # window has been hidden long enough its web process goes. Moved and
        # resized first: the window comes back where it was.
        subprocess.run(["xdotool", "windowmove", "--sync", str(wid), "130", "90"], check=True, timeout=30)
        subprocess.run(["xdotool", "windowsize", "--sync", str(wid), "700", "650"], check=True, timeout=30)
        placed = geometry(wid)
        send_wm_delete(wid)
        wait_for("the window to hide", lambda: map_state(wid) == "IsUnMapped", 15)
        time.sleep(1)
        if agent.poll() is not None:
            fail(f"the agent ended on a close request (status {agent.returncode})")
        if not web_processes(agent.pid):
            fail("the web process went before the release delay")
        wait_for("the hidden window's web process to go", lambda: not web_processes(agent.pid), 30)
        # The window's own process went with it, and the window with that.
        wait_for("the hidden window's process to go", lambda: map_state(wid) == "gone", 15)

        # 4. A second start activates the first one (reopen) and exits 0,
        # leaving no window process (nor web process) of its own behind; the
        # page is loaded again and asks for the state. What the second
        # instance leaves comes to this process, its subreaper meanwhile.
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_CHILD_SUBREAPER = 36
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        # Its output goes to a file: a pipe would be held open by whatever
        # it left, and reading to the end would wait for those too.
        with tempfile.TemporaryFile(mode="w+") as second_out:
            second = subprocess.Popen([args.agent], env=env, stdout=second_out, stderr=subprocess.STDOUT)
            second.wait(timeout=60)
            left = left_behind(agent.pid, args.agent)
            libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
            second_out.seek(0)
            second_output = second_out.read()
        if second.returncode != 0:
            fail(f"the second instance ended with {second.returncode}: {second_output}")
        if left:
            fail(f"the second instance left processes behind: {left}")
        wid = wait_for("the window to come back on reopen", lambda: visible_windows("Quillmere"), 15)[0]
        if geometry(wid) != placed:
            fail(f"the window came back at {geometry(wid)}, not where it was: {placed}")
        wait_for("get_state from the reloaded page",
                 lambda: open(log_path).read().count('[shell] commande : "get_state"') == 2, 60)
        wait_for("the reloaded page's subscription",
                 lambda: open(log_path).read().count('[shell] commande : "plugin:event|listen"') == 2, 30)
        if len(web_processes(agent.pid)) != 1:
            fail(f"web processes after reopening: {web_processes(agent.pid)}")

        # 5. Hidden again, then "Ouvrir Quillmere" shows it.
        send_wm_delete(wid)
        wait_for("the window to hide again", lambda: map_state(wid) == "IsUnMapped", 15)
        click(menu, by_label["Ouvrir Quillmere"])
        wait_for("the window to show from the menu", lambda: map_state(wid) == "IsViewable", 15)

        # 6. "Quitter" ends the agent with status 0.
        click(menu, by_label["Quitter"])
        try:
            status = agent.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("the agent did not end after Quitter")
        if status != 0:
            fail(f"the agent ended with status {status}")
        # Website data is ephemeral: the web view wrote nothing of its own.
        written = [os.path.relpath(os.path.join(d, f), home) for d, _, files in os.walk(home) for f in files]
        webkit = [p for p in written if "webkit" in p.lower()]
        if webkit:
            fail(f"the web view wrote under the home directory: {webkit}")
        print(f"files under HOME after the run: {written}", flush=True)
        # The tray images sit in a private runtime directory.
        tray_dir = os.path.join(runtime, args.identifier)
        if theme_path != tray_dir:
            fail(f"the tray's icon theme path is {theme_path}, not {tray_dir}")
        for f in ("", "tray-main.png", "tray-main-symbolic.svg"):
            if os.stat(os.path.join(tray_dir, f)).st_mode & 0o077:
                fail(f"{os.path.join(tray_dir, f)} is readable by others")
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
        host.kill()
        host.wait()
        log.close()
        with open(log_path) as f:
            tail = f.read()[-4000:]
        print("---- agent log (tail) ----\n" + tail, flush=True)
    without_tray(args, env, home)
    print("E2E PASSED", flush=True)


def without_tray(args, env, home):
    data = os.path.join(env["XDG_DATA_HOME"], args.identifier)
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "state.json"), "w") as f:
        f.write('{\n  "computerId": null,\n  "token": null,\n  "skipBluetoothStep": false,\n'
                '  "menuBarIcon": false\n}')
    host = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_sni_host.py")],
                            stdout=subprocess.PIPE, text=True)
    if host.stdout.readline().strip() != "READY":
        fail("the fake StatusNotifier host did not start")
    log_path = os.path.join(args.out, "agent-no-tray.log")
    log = open(log_path, "w")
    agent = subprocess.Popen([args.agent], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        wid = wait_for("the window Quillmere", lambda: visible_windows("Quillmere"))[0]
        wait_for("get_state from the page", lambda: '[shell] commande : "get_state"' in open(log_path).read(), 60)
        ready, _, _ = select.select([host.stdout], [], [], 2)
        if ready:
            fail(f"a tray item was registered with the preference off: {host.stdout.readline().strip()}")
        send_wm_delete(wid)
        try:
            status = agent.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("closing the window did not end the agent with the preference off")
        if status != 0:
            fail(f"the agent ended with status {status} after the window closed")
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
        host.kill()
        host.wait()
        log.close()
        with open(log_path) as f:
            print("---- agent log, preference off (tail) ----\n" + f.read()[-2000:], flush=True)


if __name__ == "__main__":
    sys.exit(main())
