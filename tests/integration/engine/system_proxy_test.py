#!/usr/bin/env python3
"""The per-user engine's system proxy mode against real GSettings (dconf) in a
private D-Bus session, and a KDE proxy file: the proxy values while a tunnel
is up, and the exact old values after a disconnect and after an engine that
was killed is started again. With dconf held still, a stop that overtakes
the proxy being stored, and a record as the gsettings tool printed it.

Usage: system_proxy_test.py BIN_DIR. Exits 77 (skipped) without gsettings,
dconf or dbus-run-session.
"""

import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
BASE = "org.gnome.system.proxy"
KEYS = [(BASE, "mode"), (BASE, "ignore-hosts"), (BASE + ".socks", "host"), (BASE + ".socks", "port"),
        (BASE + ".http", "host"), (BASE + ".http", "port"), (BASE + ".https", "host"), (BASE + ".https", "port")]
OLD = {(BASE, "mode"): "'auto'", (BASE, "ignore-hosts"): "['intranet.example']",
       (BASE + ".socks", "host"): "'old-socks.example'", (BASE + ".socks", "port"): "1080"}
KDE_OLD = "[General]\nfoo=bar\n\n[Proxy Settings]\nProxyType=0\nReversedException=false\n"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("proxy: ok -", what, flush=True)


def gsettings(*args):
    return subprocess.run(("gsettings",) + args, capture_output=True, text=True, check=True).stdout.strip()


def values():
    return {k: gsettings("get", *k) for k in KEYS}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Engine:
    def __init__(self, bin_dir, env):
        self.bin_dir, self.env = bin_dir, env
        self.path = os.path.join(env["XDG_RUNTIME_DIR"], "corvane", "engine.sock")

    def start(self):
        self.proc = subprocess.Popen([os.path.join(self.bin_dir, "corvane-engine"), "--socket", self.path],
                                     env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # Log lines (a restore after a crash) may come before the listening line.
        for _ in range(50):
            line = self.proc.stdout.readline()
            if not line or "listening on" in line:
                break
        if "listening on" not in line:
            raise Failure("engine did not start")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)
        self.sock.settimeout(15)
        self.file = self.sock.makefile("rb")
        self.n = 0
        self.events = []  # every event seen, in order

    def send(self, method, args=None):
        self.n += 1
        self.sock.sendall(json.dumps({"id": self.n, "method": method, "args": args}).encode() + b"\n")
        return self.n

    def answer(self, n, method):
        while True:
            msg = json.loads(self.file.readline())
            if "method" in msg:
                self.events.append(msg["method"])
            if msg.get("id") == n:
                if "error" in msg:
                    raise Failure("%s: %s" % (method, msg["error"]))
                return msg.get("result")

    def call(self, method, args=None):
        return self.answer(self.send(method, args), method)

    def wait_event(self, name):
        while True:
            line = self.file.readline()
            if not line:
                raise Failure("engine closed before " + name)
            method = json.loads(line).get("method")
            if method:
                self.events.append(method)
            if method == name:
                return

    def stop_process(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=15)
        self.sock.close()


def inner(bin_dir):
    env = dict(os.environ)
    env["CORVANE_SYSTEM_PROXY"] = "on"
    env["XDG_CURRENT_DESKTOP"] = "KDE"  # the KDE file as well as GSettings
    kde_file = os.path.join(env["XDG_CONFIG_HOME"], "kioslaverc")
    record = os.path.join(env["XDG_STATE_HOME"], "corvane", "proxy-restore.json")
    for (schema, key), value in OLD.items():
        gsettings("set", schema, key, value)
    with open(kde_file, "w") as f:
        f.write(KDE_OLD)
    before = values()

    socks, http = free_port(), free_port()
    config = {"inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": socks, "settings": {"udp": True}},
                           {"protocol": "http", "listen": "127.0.0.1", "port": http}],
              "outbounds": [{"protocol": "freedom"}]}
    start = {"config": json.dumps(config), "serverIp": "", "excludedPackages": []}
    engine = Engine(bin_dir, env)

    def leave_nothing_running():
        # A failed step must not leave the engine or its core behind.
        if getattr(engine, "proc", None) and engine.proc.poll() is None:
            engine.proc.kill()
            engine.proc.wait()
        record = os.path.join(os.path.dirname(engine.path), "engine.core.pid")
        try:
            with open(record) as f:
                pid = json.load(f)["pid"]
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if os.path.dirname(engine.path).encode() in f.read():
                    os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError, KeyError):
            pass

    atexit.register(leave_nothing_running)
    engine.start()

    def connect():
        engine.call("start", start)
        engine.wait_event("vpn_connected")
        now = values()
        check(now[(BASE, "mode")] == "'manual'", "mode manual while connected")
        check(now[(BASE + ".socks", "host")] == "'127.0.0.1'" and now[(BASE + ".socks", "port")] == str(socks),
              "socks points at the local inbound")
        check(now[(BASE + ".http", "port")] == str(http) and now[(BASE + ".https", "port")] == str(http),
              "http and https point at the local HTTP inbound")
        check("'127.0.0.0/8'" in now[(BASE, "ignore-hosts")], "loopback is not proxied")
        kde = open(kde_file).read()
        check("ProxyType=1" in kde and "socksProxy=socks://127.0.0.1 %d" % socks in kde and "foo=bar" in kde,
              "the KDE file names the inbounds and keeps its other keys")
        check(oct(os.stat(record).st_mode & 0o777) == "0o600", "the restore record is private")

    connect()
    engine.call("stop")
    check(values() == before, "a disconnect puts the exact old values back")
    check(open(kde_file).read() == KDE_OLD, "and the KDE file as it was")
    check(not os.path.exists(record), "the restore record is gone")

    connect()
    engine.stop_process(signal.SIGKILL)
    check(values()[(BASE, "mode")] == "'manual'", "a killed engine could not restore")
    # The core outlives the engine; the next one takes the tunnel over, and
    # the desktop keeps using it.
    engine.start()
    check(engine.call("status") == "connected", "the next engine takes the running tunnel over")
    check(values()[(BASE, "mode")] == "'manual'", "and leaves the proxy pointing at it")
    engine.stop_process(signal.SIGKILL)
    with open(os.path.join(os.path.dirname(engine.path), "engine.core.pid")) as f:
        os.kill(json.load(f)["pid"], signal.SIGKILL)
    engine.start()
    check(engine.call("status") == "disconnected", "with the core gone too, the next engine has no tunnel")
    check(values() == before and open(kde_file).read() == KDE_OLD, "and restores the old values")

    connect()
    engine.stop_process(signal.SIGTERM)
    check(values() == before, "the engine's own exit restores them")

    # dconf held still: the proxy is sent but not stored, so the engine has
    # not said "vpn_connected" when the stop comes.
    dconf = int(subprocess.run(
        ["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:ca.desrt.dconf"],
        capture_output=True, text=True, check=True).stdout.split()[-1])
    core_record = os.path.join(os.path.dirname(engine.path), "engine.core.pid")
    engine.start()
    os.kill(dconf, signal.SIGSTOP)
    try:
        engine.call("start", start)
        # It keeps answering: the core is seen up while the store waits.
        wait_until(lambda: engine.call("status") == "connected", "the engine answers while GSettings are being stored")
        check(os.path.exists(record), "the old values were recorded first")
        stop = engine.send("stop")
        wait_until(lambda: not os.path.exists(core_record), "the core stopped")
    finally:
        os.kill(dconf, signal.SIGCONT)
    engine.answer(stop, "stop")
    engine.wait_event("vpn_disconnected")
    check("vpn_connected" not in engine.events, "a tunnel stopped before the proxy was stored is never reported up")
    check(values() == before and not os.path.exists(record), "and the old values are back, the record gone")
    engine.stop_process(signal.SIGTERM)

    # A record as the gsettings tool printed it (an empty list included),
    # left by an engine that crashed, comes back at the next start.
    gsettings("set", BASE, "ignore-hosts", "[]")
    old = values()
    check(old[(BASE, "ignore-hosts")] == "@as []", "an empty list prints with its type")
    with open(record, "w") as f:
        json.dump({"gnome": {"%s %s" % k: v for k, v in old.items()}}, f)
    os.chmod(record, 0o600)
    gsettings("set", BASE, "mode", "'manual'")
    gsettings("set", BASE, "ignore-hosts", "['localhost']")
    engine.start()
    check(values() == old and not os.path.exists(record), "a record in the gsettings tool's text is restored")
    engine.stop_process(signal.SIGTERM)
    return 0


def wait_until(cond, what, timeout=15):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise Failure("timed out: " + what)
        time.sleep(0.001)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.environ.get("CORVANE_PROXY_TEST_SESSION") == "1":
        try:
            return inner(sys.argv[1])
        except Failure as e:
            print("proxy: FAILED -", e, flush=True)
            return 1
    for tool in ("gsettings", "dbus-run-session", "dconf"):
        if not shutil.which(tool):
            print("proxy: skipped, %s is not installed" % tool)
            return SKIP
    if subprocess.run(["gsettings", "list-keys", BASE], capture_output=True).returncode != 0:
        print("proxy: skipped, no %s schema" % BASE)
        return SKIP
    tmp = tempfile.mkdtemp(prefix="corvane-proxy-")
    try:
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            env[name] = os.path.join(tmp, name.lower())
            os.makedirs(env[name], mode=0o700)
        env["GSETTINGS_BACKEND"] = "dconf"
        env["CORVANE_PROXY_TEST_SESSION"] = "1"
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # The session's dconf service starts with this environment, so its
        # database lives in the temporary XDG_CONFIG_HOME, never the user's.
        return subprocess.run(["dbus-run-session", "--", sys.executable] + sys.argv, env=env, timeout=120).returncode
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
