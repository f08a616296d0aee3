#!/usr/bin/python3
"""The real agent for several minutes against the development server, with
the product's own timings: WebSocket sessions that the server closes at about
1 s, 10 s and 90 s of their life, one session older than two minutes with
notices and relayed locks sent late in it and then a broken connection
(no close message), and a server restart.

It passes when the agent is alive at the end, every relayed lock was
acknowledged, every notice was followed by a sync, and the agent wrote no
sanitizer report.

Run as: dbus-run-session -- /usr/bin/python3 soak.py --agent PATH --devserver PATH --out DIR
(it starts its own X server).
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")


def log(msg):
    print(f"[soak {time.strftime('%H:%M:%S')}] {msg}", flush=True)


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The development server as a child process; its request lines are read
    as they come, each with the time it arrived."""

    def __init__(self, binary, port, out):
        self.binary, self.port, self.out = binary, port, out
        self.lines = []  # (monotonic time, line)
        self.cond = threading.Condition()
        self.proc = None
        self.generation = 0
        self.alive = None  # raises Failure when the agent has ended

    def start(self):
        self.generation += 1
        logf = open(os.path.join(self.out, f"devserver-{self.generation}.log"), "w")
        self.proc = subprocess.Popen([self.binary, "--port", str(self.port)], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        first = self.proc.stdout.readline()
        logf.write(first)
        if "listening" not in first:
            raise Failure(f"the development server did not start: {first!r}")

        def pump(proc, f):
            for line in proc.stdout:
                f.write(line)
                f.flush()
                with self.cond:
                    self.lines.append((time.monotonic(), line.rstrip("\n")))
                    self.cond.notify_all()
            f.close()

        threading.Thread(target=pump, args=(self.proc, logf), daemon=True).start()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def post(self, path):
        req = urllib.request.Request(self.url(path), data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"{}")

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_line(self, pattern, since, timeout, what):
        """The first line from index `since` on that matches; its time and text.
        Gives up at once when the agent has ended."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            i = since
            while True:
                while i < len(self.lines):
                    t, line = self.lines[i]
                    i += 1
                    if rx.search(line):
                        return t, line
                if self.alive:
                    self.alive()
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"timed out waiting for {what}")
                self.cond.wait(min(left, 0.5))


class Soak:
    def __init__(self, args):
        self.args = args
        self.server = Server(args.devserver, free_port(), args.out)
        self.locks_sent = []
        self.notices_sent = 0
        self.sessions = 0

    def session_start(self, since, timeout=60):
        t, _ = self.server.wait_line(r"GET /v1/ws 101$", since, timeout, "a WebSocket session")
        self.sessions += 1
        log(f"session {self.sessions} open")
        return t

    def sleep_until(self, t):
        while True:
            self.check_agent()
            left = t - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 1.0))

    def check_agent(self):
        if self.agent.poll() is not None:
            raise Failure(f"the agent ended with status {self.agent.returncode}")

    def end_session(self, how):
        mark = self.server.mark()
        reached = self.server.post(f"/dev/ws/{how}")["sessions"]
        if reached != 1:
            raise Failure(f"/dev/ws/{how} reached {reached} sessions")
        self.server.wait_line(r"^\[devserver\] ws \S+ closed$", mark, 15, f"the session to end ({how})")
        return mark

    def relay_lock(self):
        cid = f"c{len(self.locks_sent) + 1}"
        mark = self.server.mark()
        reached = self.server.post(f"/dev/lock?source=soak&commandId={cid}")["sessions"]
        if reached != 1:
            raise Failure(f"lock {cid} reached {reached} sessions")
        self.server.wait_line(r'"commandId":"%s","type":"lock\.ack"' % cid, mark, 15, f"lock.ack of {cid}")
        self.locks_sent.append(cid)
        log(f"lock {cid} acknowledged")

    def notice(self, kind="phones.changed"):
        mark = self.server.mark()
        reached = self.server.post(f"/dev/push?type={kind}")["sessions"]
        if reached != 1:
            raise Failure(f"notice {kind} reached {reached} sessions")
        self.server.wait_line(r"GET /v1/computers/me 200$", mark, 5, f"a sync after {kind}")
        self.notices_sent += 1
        log(f"notice {kind} followed by a sync")

    def run(self):
        args = self.args
        home = tempfile.mkdtemp(prefix="qmr-soak-")
        try:
            self.server.start()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            display = xvfb.stdout.readline().strip()
            if not display:
                raise Failure("Xvfb did not start")
            try:
                self.run_agent(home, display)
            finally:
                xvfb.terminate()
                xvfb.wait()
        finally:
            self.server.stop()
            shutil.rmtree(home, True)

    def run_agent(self, home, display):
        args = self.args
        runtime = os.path.join(home, "run")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ)
        env.update({
            "DISPLAY": ":" + display,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": runtime,
            "QMR_API_URL": f"http://127.0.0.1:{self.server.port}",
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-system-bus"),
            "NO_AT_BRIDGE": "1",
            # GTK, WebKit and fontconfig keep memory until exit by design.
            "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1:abort_on_error=0",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        })
        env.pop("QMR_RELAUNCH_HIDDEN", None)
        # A desktop with a tray: without a StatusNotifier host, the indicator
        # library's fallback icon reads past the end of GTK's icon search path
        # (its own fault), which the sanitizer would report as ours.
        host = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_sni_host.py")],
                                stdout=subprocess.PIPE, text=True)
        if host.stdout.readline().strip() != "READY":
            raise Failure("the fake StatusNotifier host did not start")
        try:
            self.run_with_tray(env)
        finally:
            host.kill()
            host.wait()

    def run_with_tray(self, env):
        args = self.args
        self.agent_log = os.path.join(args.out, "agent.log")
        with open(self.agent_log, "w") as out:
            self.agent = subprocess.Popen([args.agent], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.server.alive = self.check_agent
        try:
            self.timeline()
            self.check_agent()
        finally:
            status = self.agent.poll()
            if status is None:
                self.agent.send_signal(signal.SIGTERM)
                try:
                    self.agent.wait(20)
                except subprocess.TimeoutExpired:
                    self.agent.kill()
                    self.agent.wait()
            with open(self.agent_log, errors="replace") as f:
                text = f.read()
            reports = [m for m in SANITIZER_MARKS if m in text]
            if reports:
                print(text[-20000:], flush=True)
                raise Failure(f"the sanitizer reported: {reports}")
            if status is not None:
                print(text[-8000:], flush=True)

    def timeline(self):
        srv = self.server
        srv.wait_line(r"POST /v1/computers 201$|POST /v1/computers 200$", 0, 120, "the registration")
        log("registered")

        # Sessions the server closes at about 1 s and 10 s of their life.
        for age in (1, 10):
            start = self.session_start(0 if self.sessions == 0 else self.last_end)
            self.sleep_until(start + age)
            self.last_end = self.end_session("close")
            log(f"session closed at {age} s")

        # A session older than two minutes, with notices and locks late in it,
        # then a connection broken without a close message.
        start = self.session_start(self.last_end)
        self.sleep_until(start + 5)
        mark = srv.mark()
        srv.post("/dev/pair?name=Pixel&platform=android&mode=auto")
        srv.wait_line(r"GET /v1/computers/me 200$", mark, 5, "a sync after pairing.completed")
        self.notices_sent += 1
        log("phone paired, sync seen")
        for at, action in ((45, self.notice), (60, self.relay_lock), (100, self.relay_lock),
                           (101, self.notice), (125, self.relay_lock), (126, self.notice)):
            self.sleep_until(start + at)
            action()
        self.sleep_until(start + 130)
        self.last_end = self.end_session("drop")
        log("connection dropped at 130 s")

        # A session closed at about 90 s, with a lock late in it.
        start = self.session_start(self.last_end)
        self.sleep_until(start + 80)
        self.relay_lock()
        self.sleep_until(start + 90)
        self.last_end = self.end_session("close")
        log("session closed at 90 s")

        # A server restart: the new server knows nothing of this computer; the
        # agent registers again and opens a new session.
        self.session_start(self.last_end)
        srv.stop()
        log("server stopped")
        time.sleep(3)
        self.check_agent()
        srv.start()
        log("server started again")
        since = srv.mark()
        srv.wait_line(r"POST /v1/computers 20[01]$", since, 90, "a new registration after the restart")
        self.session_start(since, 90)
        time.sleep(2)
        self.relay_lock()
        self.notice()
        log(f"done: {self.sessions} sessions, {len(self.locks_sent)} locks acknowledged, "
            f"{self.notices_sent} notices followed by a sync")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    soak = Soak(args)
    t0 = time.monotonic()
    try:
        soak.run()
    except Failure as e:
        print(f"SOAK FAILED after {time.monotonic() - t0:.0f} s: {e}", flush=True)
        return 1
    print(f"SOAK PASSED in {time.monotonic() - t0:.0f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
