#!/usr/bin/python3
"""The real window read the way a screen reader reads it: the agent under Xvfb
against the development server, its page read through AT-SPI (the reader Orca
uses) on a private accessibility bus.

- every visible text of the first-pairing screen, the Bluetooth step, the home
  screen and the pairing screen's adding form is in the accessibility tree, the
  header's status inside the header;
- every button, link and switch has a name;
- a switch's checked state follows the preference it shows;
- a control pressed through its AT-SPI action does what a click does.

Run as: dbus-run-session -- /usr/bin/python3 page_a11y_e2e.py \
        --agent PATH --devserver PATH --out DIR
"""
import argparse
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# A Linux computer has none of the macOS tools the agent asks: the page then
# says "Mac", the model is the computer word and the OS label "macOS".
W = "Mac"
OS_LABEL = "macOS"

BUTTON = ("push button",)
LINK = ("link",)
# WebKitGTK gives role="switch" the toggle-button role (AT-SPI 2.46 has no switch).
SWITCH = ("toggle button", "switch")
HEADING = ("heading",)
IMAGE = ("image",)
CONTROLS = BUTTON + LINK + SWITCH + ("check box", "radio button", "menu item")


# The agent under test, once started: every wait gives up as soon as it ends.
AGENT = None


def fail(msg):
    print(f"E2E FAILED: {msg}", flush=True)
    raise SystemExit(1)


def check_agent():
    if AGENT is not None and AGENT.poll() is not None:
        fail(f"the agent ended with status {AGENT.returncode}")


def wait_for(what, predicate, timeout=30.0, interval=0.25):
    deadline = time.monotonic() + timeout
    while True:
        check_agent()
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            fail(f"timed out waiting for {what}")
        time.sleep(interval)


# ------------------------------------------------------------------ processes

def start_xvfb(out):
    """A display of our own: Xvfb picks a free number and tells it through a
    pipe (-displayfd), so two window tests started at once cannot race for the
    same number as they can with xvfb-run -a."""
    r, w = os.pipe()
    log = open(os.path.join(out, "xvfb.log"), "w")
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=[w], stdout=log, stderr=log)
    os.close(w)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip().isdigit():
        fail("Xvfb did not report a display")
    return xvfb, ":" + number.decode().strip()


def start_a11y_bus(env):
    """at-spi2-core's bus launcher on the test's own session bus: the agent's
    toolkits and this reader meet on the accessibility bus it starts."""
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def owned():
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                           capture_output=True, text=True, env=env)
        return "boolean true" in r.stdout

    wait_for("the accessibility bus", owned, 30)
    return launcher


class DevServer:
    def __init__(self, path, out):
        self.log = open(os.path.join(out, "devserver.log"), "w")
        self.proc = subprocess.Popen([path, "--port", "0"], stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on (http://\S+)", line)
        if not m:
            fail(f"the development server did not start: {line!r}")
        self.url = m.group(1)

    def post(self, path, **query):
        target = self.url + path + ("?" + urllib.parse.urlencode(query) if query else "")
        with urllib.request.urlopen(urllib.request.Request(target, method="POST"), timeout=10) as r:
            return json.loads(r.read() or b"{}")

    def state(self):
        with urllib.request.urlopen(self.url + "/dev/state", timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


# ------------------------------------------------------------------ reading

def clean(s):
    # Children stand in a parent's text as U+FFFC; white space as the eye reads it.
    return " ".join((s or "").replace("\ufffc", " ").split())


class Node:
    def __init__(self, acc, region):
        self.acc = acc
        self.region = region
        self.role = acc.get_role_name()
        self.name = clean(acc.get_name())
        self.text = ""
        if "Text" in acc.get_interfaces():
            self.text = clean(Atspi.Text.get_text(acc, 0, Atspi.Text.get_character_count(acc)))
        states = acc.get_state_set()
        self.checked = states.contains(Atspi.StateType.CHECKED)

    @property
    def reading(self):
        # What a reader says for it: its own text, else its name.
        return self.text or self.name

    def __repr__(self):
        return f"{self.region}:{self.role}:{self.reading!r}" + (" [checked]" if self.checked else "")


def find_document():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        stack = [app]
        while stack:
            acc = stack.pop()
            try:
                if acc.get_role_name() == "document web":
                    return acc
                stack.extend(c for c in (acc.get_child_at_index(k) for k in range(acc.get_child_count())) if c)
            except GLib.Error:
                continue
    return None


def read(document):
    """Every object under the page, tagged with the landmark it sits in."""
    # Fresh values at every read: nothing here runs a main loop to apply the
    # change events to the library's cache.
    Atspi.Accessible.clear_cache(document)
    nodes = []

    def walk(acc, region):
        landmark = (acc.get_attributes() or {}).get("xml-roles")
        if landmark in ("banner", "main"):
            region = "header" if landmark == "banner" else "main"
        nodes.append(Node(acc, region))
        for k in range(acc.get_child_count()):
            child = acc.get_child_at_index(k)
            if child is not None:
                walk(child, region)

    try:
        walk(document, "page")
    except GLib.Error:
        return []  # the page changed under the walk: read again
    return nodes


class Want:
    """One visible text: its wording (a text or a pattern) and, for controls,
    images and headings, the kind of object that must carry it."""

    def __init__(self, text, roles=None, region="main"):
        self.text, self.roles, self.region = text, roles, region

    def matches(self, node):
        if node.region != self.region:
            return False
        if self.roles:
            if node.role not in self.roles:
                return False
            said = node.name  # what a reader announces for a control, an image or a heading
        else:
            if node.role in CONTROLS:
                return False
            said = node.text
        if isinstance(self.text, re.Pattern):
            return bool(self.text.fullmatch(said))
        return said == self.text

    def __repr__(self):
        shown = self.text.pattern if isinstance(self.text, re.Pattern) else self.text
        return f"{self.region}:{'/'.join(self.roles) if self.roles else 'text'}:{shown!r}"


def missing(nodes, wants):
    free = list(nodes)
    lost = []
    for want in wants:
        hit = next((n for n in free if want.matches(n)), None)
        if hit is None:
            lost.append(want)
        else:
            free.remove(hit)
    return lost


def unnamed_controls(nodes):
    return [n for n in nodes if n.role in CONTROLS and not n.name]


def expect_screen(document, title, wants, out):
    """Waits until every wanted text is read on the page, then checks that
    every control has a name. `wants` may be a function, asked again at every
    read (a pairing code can change meanwhile). Leaves a screenshot in `out`."""
    shot = ["import", "-window", "root", os.path.join(out, f"{title}.png")]
    deadline = time.monotonic() + 30
    while True:
        check_agent()
        expected = wants() if callable(wants) else wants
        nodes = read(document)
        lost = missing(nodes, expected)
        if not lost:
            break
        if time.monotonic() >= deadline:
            subprocess.run(shot, timeout=30)
            fail(f"{title}: not in the accessibility tree: {lost}\nread: {nodes}")
        time.sleep(0.25)
    unnamed = unnamed_controls(nodes)
    if unnamed:
        fail(f"{title}: controls without a name: {unnamed}")
    subprocess.run(shot, timeout=30)
    print(f"{title}: {len(expected)} texts read, {sum(n.role in CONTROLS for n in nodes)} controls named", flush=True)
    return nodes


def node(nodes, roles, name):
    for n in nodes:
        if n.role in roles and n.name == name:
            return n
    fail(f"no {'/'.join(roles)} named {name!r} in {nodes}")


def press(n):
    """The control's first AT-SPI action: "press" for a button or a switch,
    "jump" for a link; what a reader's activation key sends."""
    if "Action" not in n.acc.get_interfaces() or Atspi.Action.get_n_actions(n.acc) < 1:
        fail(f"{n} has no action")
    if not Atspi.Action.do_action(n.acc, 0):
        fail(f"the action of {n} was refused")


def click(n):
    """A real click in the middle of the object, where AT-SPI says it is."""
    box = Atspi.Component.get_extents(n.acc, Atspi.CoordType.SCREEN)
    if box.width <= 0 or box.height <= 0:
        fail(f"{n} has no extents on screen: {box.x},{box.y} {box.width}x{box.height}")
    subprocess.run(["xdotool", "mousemove", "--sync", str(box.x + box.width // 2), str(box.y + box.height // 2),
                    "click", "1"], check=True, timeout=30)


# ------------------------------------------------------------------ screens

def header(text):
    return [Want("Quillmere", IMAGE, "header"), Want(text, None, "header")]


def pairing_texts(code):
    return [
        Want("Associez votre téléphone", HEADING),
        Want("Installez Quillmere sur votre téléphone, puis scannez ce code. Vous verrez l’état de ce "
             f"{W} et pourrez le verrouiller à distance."),
        Want("1"), Want("Installez Quillmere sur votre téléphone"),
        Want("iPhone · App Store", LINK), Want("Android · Google Play", LINK),
        Want("2"), Want("Ouvrez Quillmere et touchez +"), Want("Puis choisissez « Scanner le code »."),
        Want("3"), Want("Visez ce code avec votre téléphone"), Want(f"Ce {W} apparaît aussitôt dans votre liste."),
        Want("Code QR d’association", IMAGE),
        Want(f"Ou saisissez le code {code}"),
        Want(f"Ce {W} : {W} · {OS_LABEL}"),
    ]


def latest_code(server):
    codes = server.state()["pairingCodes"]
    return codes[-1]["code"] if codes else None


SEEN = r"(vu à l’instant|vu il y a \d+ min)"


def main():
    global AGENT
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--identifier", default="app.quillmere.desktop")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        fail("run under dbus-run-session: the accessibility bus needs a private session bus")

    home = tempfile.mkdtemp(prefix="qmr-a11y-")
    atexit.register(shutil.rmtree, home, True)
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)

    procs = []
    xvfb, display = start_xvfb(args.out)
    procs.append(xvfb)
    os.environ["DISPLAY"] = display
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env.pop("QMR_RELAUNCH_HIDDEN", None)
    procs.append(start_a11y_bus(env))
    server = DevServer(args.devserver, args.out)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": runtime,
        "QMR_API_URL": server.url,
        # No system bus: no Bluetooth, so the Bluetooth step stays until skipped.
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-system-bus"),
        "QMR_TRACE_COMMANDS": "1",
    })
    log_path = os.path.join(args.out, "agent.log")
    log = open(log_path, "w")
    agent = AGENT = subprocess.Popen([args.agent], env=env, stdout=log, stderr=subprocess.STDOUT)
    procs.append(agent)

    def commands(name):
        with open(log_path) as f:
            return f.read().count(f'[shell] commande : "{name}"')

    autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart", args.identifier + ".desktop")
    try:
        document = wait_for("the page in the accessibility tree", find_document, 60)

        # 1. The first-pairing screen.
        wait_for("a pairing code", lambda: latest_code(server), 60)
        nodes = expect_screen(document, "first-pairing",
                              lambda: header("Aucun téléphone associé") + pairing_texts(latest_code(server)), args.out)
        if any(n.reading == "Retour à l’accueil" for n in nodes):
            fail("the first-pairing screen has a way back")

        # 2. A phone that asks for Bluetooth: the Bluetooth step (no adapter here).
        server.post("/dev/pair", name="Pixel 8", platform="android", mode="auto")
        for name, kind, state, battery in (("MacBook Pro", "laptop", "locked", "80"),
                                           ("iMac", "desktop", "unlocked", ""),
                                           ("Mac mini", "desktop", "offline", "")):
            server.post("/dev/computers", name=name, kind=kind, state=state, battery=battery)
        nodes = expect_screen(document, "bluetooth-step", header("Connecté") + [
            Want("Pixel 8 est associé", HEADING),
            Want(f"Dernière étape : activez le Bluetooth sur ce {W} pour être prévenu quand vous vous en éloignez "
                 "avec votre téléphone."),
            Want("Bluetooth"), Want(f"Ce {W}"), Want("Bluetooth désactivé"),
            Want("Ouvrir les réglages Bluetooth", BUTTON),
            Want("Pixel 8"), Want("Téléphone associé"), Want("Bluetooth activé"),
            Want("Auto Lock · choisi sur votre téléphone"),
            Want("L’ordinateur se verrouille dès que vous vous éloignez."),
            Want("Continuer sans alerte d’éloignement", LINK),
        ], args.out)
        press(node(nodes, BUTTON, "Ouvrir les réglages Bluetooth"))
        wait_for("open_bluetooth_settings from the button's action", lambda: commands("open_bluetooth_settings") == 1)
        press(node(nodes, LINK, "Continuer sans alerte d’éloignement"))

        # 3. Home, with other computers.
        server.post("/dev/push", type="phones.changed")
        home_texts = header("Connecté") + [
            Want(W, HEADING), Want("Secteur"), Want(f"Cet ordinateur · {OS_LABEL} · Session ouverte"),
            Want("Verrouiller maintenant", BUTTON),
            Want("Associer un autre téléphone"), Want("Un code à scanner depuis l’app Quillmere."),
            Want("Ajouter un appareil", BUTTON),
            Want("Vos autres ordinateurs", HEADING),
            Want("MacBook Pro"), Want(re.compile("80 % · " + SEEN)), Want("Verrouillé"),
            Want("iMac"), Want(re.compile("Secteur · " + SEEN)), Want("Déverrouillé"),
            Want("Mac mini"), Want(re.compile("Secteur · " + SEEN)), Want("Hors ligne"),
            Want("Téléphones associés", HEADING), Want("1"),
            Want("Pixel 8"), Want(re.compile(r"Associé le \d{1,2} \S+")), Want("Retirer", BUTTON),
            Want("Préférences", HEADING),
            Want("Lancer Quillmere au démarrage"), Want(f"Ce {W} reste joignable après un redémarrage."),
            Want("Lancer Quillmere au démarrage", SWITCH),
            Want("Icône dans la barre des menus"), Want("Sur Windows : dans la zone de notification."),
            Want("Icône dans la barre des menus", SWITCH),
        ]
        nodes = expect_screen(document, "home", home_texts, args.out)
        if commands("skip_bluetooth_step") != 1:
            fail("the link's action did not send skip_bluetooth_step once")

        # The switches show the preferences and follow them.
        def switch_checked(name):
            return node(read(document), SWITCH, name).checked

        if switch_checked("Lancer Quillmere au démarrage") or not switch_checked("Icône dans la barre des menus"):
            fail(f"the switches do not show launch at login off and the menu-bar icon on: {nodes}")
        for turn_on in (True, False):
            press(node(read(document), SWITCH, "Lancer Quillmere au démarrage"))
            wait_for(f"the launch-at-login switch to read {'on' if turn_on else 'off'}",
                     lambda: switch_checked("Lancer Quillmere au démarrage") == turn_on)
            if os.path.exists(autostart) != turn_on:
                fail(f"the autostart entry does not follow the switch (on: {turn_on})")
        press(node(read(document), SWITCH, "Icône dans la barre des menus"))
        wait_for("the menu-bar switch to read off", lambda: not switch_checked("Icône dans la barre des menus"))

        # A click and the button's action both lock once.
        click(node(read(document), BUTTON, "Verrouiller maintenant"))
        wait_for("lock_screen from a click", lambda: commands("lock_screen") == 1)
        press(node(read(document), BUTTON, "Verrouiller maintenant"))
        wait_for("lock_screen from the button's action", lambda: commands("lock_screen") == 2)

        # 4. The pairing screen's adding form, and back.
        press(node(read(document), BUTTON, "Ajouter un appareil"))
        nodes = expect_screen(document, "adding-pairing", lambda: header("Connecté") + pairing_texts(
            latest_code(server)) + [Want("Retour à l’accueil", LINK)], args.out)
        press(node(nodes, LINK, "Retour à l’accueil"))
        nodes = expect_screen(document, "home-again", home_texts, args.out)

        # 5. Removing the only phone goes back to the first-pairing screen.
        press(node(nodes, BUTTON, "Retirer"))
        expect_screen(document, "first-pairing-again",
                      lambda: header("Aucun téléphone associé") + pairing_texts(latest_code(server)), args.out)
        if server.state()["phones"]:
            fail("the phone was not removed")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        server.stop()
        log.close()
        with open(log_path) as f:
            print("---- agent log (tail) ----\n" + f.read()[-3000:], flush=True)
    print("E2E PASSED", flush=True)


if __name__ == "__main__":
    sys.exit(main())
