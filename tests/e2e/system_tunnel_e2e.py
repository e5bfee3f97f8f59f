#!/usr/bin/env python3
"""The system engine's full tunnel and kill switch, in two network namespaces.

The server namespace holds the development service (its API and VPN servers
on 198.18.0.1) and a target beside them: an HTTP server and a UDP echo on
port 53, both logging the source address of each request, and an nftables
counter of the target traffic that comes straight from the client's own
address. The client namespace holds the system engine, driven over its
socket, and ordinary processes (curl, a UDP query) whose traffic it must
carry. Nothing is sent outside these namespaces, and everything made here
goes away at the end, on failure too.

Needs root, nft, ip, curl and v2ray; exits 77 (skipped) without them.
Usage: system_tunnel_e2e.py BIN_DIR
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SKIP = 77
SERVER_ADDR, CLIENT_ADDR = "198.18.0.1", "198.18.0.2"   # a benchmark range: no LAN bypass applies
SERVER_ADDR6, CLIENT_ADDR6 = "2001:db8::1", "2001:db8::2"
TARGET_PORT = 18080
DIRECT_HOST = "direct.e2e.example"   # in the exclusions: goes around the tunnel
EMAIL = "netns-e2e@corvane.example"
CORE_UID = "64999"   # the core's own user; no name needed

TARGET_PROGRAM = r'''
import http.server, socket, sys, threading
log = open(sys.argv[1], "a", buffering=1)
class V6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        src = self.client_address[0].replace("::ffff:", "")
        if self.path.startswith("/bulk/"):  # N bytes, for the capture benchmark
            size = int(self.path[6:])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = bytes(65536)
            while size > 0:
                self.wfile.write(chunk[:min(size, len(chunk))])
                size -= len(chunk)
            return
        log.write("tcp %s %s\n" % (src, self.path))
        body = src.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("@ADDR@", 53))
    while True:
        data, addr = s.recvfrom(2048)
        log.write("udp %s\n" % addr[0])
        s.sendto(addr[0].encode(), addr)
threading.Thread(target=udp, daemon=True).start()
print("ready", flush=True)
V6(("::", @PORT@), H).serve_forever()
'''.replace("@ADDR@", SERVER_ADDR).replace("@PORT@", str(TARGET_PORT))

UDP_QUERY = r'''
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
t = time.monotonic()
try:
    # Connected, as resolvers do: the answer must come from the address and
    # port asked, or the socket never sees it.
    s.connect((sys.argv[1], 53))
    s.send(b"q")
    print(s.recv(2048).decode())
except OSError as e:
    print("error %s %.2f" % (type(e).__name__, time.monotonic() - t))
'''


def log(*args):
    print("e2e:", *args, flush=True)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    log("ok -", what)


def run(*cmd, check_rc=True, timeout=30, input=None):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, input=input)
    if check_rc and p.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stderr.strip()))
    return p


class Namespaces:
    def __init__(self):
        tag = "%d" % os.getpid()
        self.server = "cvs" + tag
        self.client = "cvc" + tag
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="corvane-netns-")
        self.etc = "/etc/netns/" + self.client

    def ns(self, name, *cmd, **kw):
        return run("ip", "netns", "exec", name, *cmd, **kw)

    def up(self):
        run("ip", "netns", "add", self.server)
        run("ip", "netns", "add", self.client)
        vs, vc = "vs" + self.server[3:], "vc" + self.client[3:]
        run("ip", "link", "add", vs, "netns", self.server, "type", "veth", "peer", "name", vc, "netns", self.client)
        for name, dev, a4, a6 in ((self.server, vs, SERVER_ADDR, SERVER_ADDR6), (self.client, vc, CLIENT_ADDR, CLIENT_ADDR6)):
            self.ns(name, "ip", "link", "set", "lo", "up")
            self.ns(name, "ip", "addr", "add", a4 + "/24", "dev", dev)
            self.ns(name, "ip", "-6", "addr", "add", a6 + "/64", "dev", dev, "nodad")
            self.ns(name, "ip", "link", "set", dev, "up")
        # Routes out of the client's network, so that only the tunnel decides.
        self.ns(self.client, "ip", "route", "add", "default", "via", SERVER_ADDR)
        self.ns(self.client, "ip", "-6", "route", "add", "default", "via", SERVER_ADDR6)
        # Names resolve by the client namespace's own hosts file (ip netns exec mounts it).
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (SERVER_ADDR, DIRECT_HOST))

    def spawn(self, name, *cmd, stdout=subprocess.PIPE, env=None, stdin=None):
        p = subprocess.Popen(("ip", "netns", "exec", name) + cmd, stdout=stdout, stderr=subprocess.STDOUT,
                             stdin=stdin, text=True, start_new_session=True, env=env)
        self.procs.append(p)
        return p

    def down(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        for name in (self.client, self.server):
            subprocess.run(("ip", "netns", "del", name), capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)
        try:
            os.rmdir("/etc/netns")  # only when nothing else lives there
        except OSError:
            pass
        shutil.rmtree(self.tmp, ignore_errors=True)


class Engine:
    """The system engine in the client namespace, spoken to over its socket."""

    def __init__(self, world, bin_dir):
        self.world = world
        self.bin_dir = bin_dir
        self.path = os.path.join(world.tmp, "run", "engine.sock")
        self.proc = None
        self.sock = None
        self.buf = b""
        self.events = []
        self.next_id = 1

    def start(self):
        self.proc = self.world.spawn(self.world.client, os.path.join(self.bin_dir, "corvane-engine"), "--system",
                                     "--socket", self.path, "--core-user", CORE_UID)
        # Log lines (leftovers removed, a kill switch found) may come first.
        for _ in range(50):
            line = self.proc.stdout.readline()
            if not line or "listening on" in line:
                break
        if "listening on" not in line:
            raise Failure("engine did not start: " + line)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)
        self.events = []

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)  # the engine itself, not its group: the core dies with it
        self.proc.wait()
        self.sock.close()

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise Failure("engine closed the socket")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def call(self, method, args=None, timeout=20):
        rid = self.next_id
        self.next_id += 1
        self.sock.sendall(json.dumps({"id": rid, "method": method, "args": args}).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while True:
            msg = self._line(deadline - time.monotonic())
            if msg is None:
                raise Failure("no answer to " + method)
            if msg.get("id") == rid:
                if "error" in msg:
                    raise Failure("%s: %s" % (method, msg["error"]))
                return msg.get("result")
            if "method" in msg:
                self.events.append(msg["method"])

    def wait_event(self, name, timeout=15):
        deadline = time.monotonic() + timeout
        while name not in self.events:
            msg = self._line(deadline - time.monotonic())
            if msg is None:
                raise Failure("no %s event (got %s)" % (name, self.events))
            if "method" in msg:
                self.events.append(msg["method"])
        self.events.remove(name)

    def core_pid(self):
        out = run("pgrep", "-P", str(self.proc.pid), check_rc=False).stdout.split()
        # ip netns exec execs the engine, so the core is the engine's child.
        return int(out[0]) if out else None


# Carries automation commands from this process to the client's port, which
# only exists inside the client namespace: one JSON line in, one line out.
BRIDGE = r'''
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
answers = s.makefile("rb")
for line in sys.stdin:
    s.sendall(line.encode())
    sys.stdout.write(answers.readline().decode())
    sys.stdout.flush()
'''

KILL_SWITCH_BANNER = "Kill Switch: интернет заблокирован до переподключения"


class Client:
    """The real client in the client namespace, using the system engine, driven through its automation port."""

    def __init__(self, world, bin_dir, dev, engine_path):
        home = os.path.join(world.tmp, "client")
        dirs = {k: os.path.join(home, k.lower()) for k in ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                          "XDG_CACHE_HOME", "XDG_STATE_HOME")}
        for d in dirs.values():
            os.makedirs(d, mode=0o700, exist_ok=True)
        env = dict(os.environ, **dirs)
        self.config_home = dirs["XDG_CONFIG_HOME"]
        env.update({"QT_QPA_PLATFORM": "offscreen", "CORVANE_API_BASE": dev.base + "/api", "CORVANE_WEB_BASE": dev.base,
                    "CORVANE_ENGINE_SOCKET": engine_path, "CORVANE_PROBE_HOST": "localhost",
                    "CORVANE_ENGINE_PROGRAM": os.path.join(home, "no-engine-here"),
                    "CORVANE_KEYRING_SERVICE": "corvane-netns-%d" % os.getpid()})
        self.proc = world.spawn(world.client, os.path.join(bin_dir, "corvane"), "--automation", "0",
                                "-qwindowgeometry", "460x760", env=env)
        port = None
        for _ in range(200):
            line = self.proc.stdout.readline()
            if not line:
                break
            if "automation on 127.0.0.1:" in line:
                port = line.rsplit(":", 1)[1].strip()
                break
        if not port:
            raise Failure("the client did not open its automation port")
        # Its log keeps coming; a full pipe would stop it.
        self.log = []
        threading.Thread(target=lambda: self.log.extend(self.proc.stdout), daemon=True).start()
        self.bridge = world.spawn(world.client, "python3", "-c", BRIDGE, port, stdin=subprocess.PIPE)

    def send(self, command):
        self.bridge.stdin.write(json.dumps(command) + "\n")
        self.bridge.stdin.flush()
        line = self.bridge.stdout.readline()
        if not line:
            raise Failure("the client's automation port closed")
        return json.loads(line)

    def ok(self, command):
        return self.send(command).get("ok") is True

    def click(self, name, seconds=5):
        """Clicks once the item is there to click (a screen may still be coming in)."""
        deadline = time.monotonic() + seconds
        while not self.ok({"cmd": "click", "name": name}):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True

    def wait_text(self, text, seconds=15):
        return self.ok({"cmd": "wait", "text": text, "timeout": int(seconds * 1000)})

    def go(self, location):
        self.ok({"cmd": "go", "location": location})
        deadline = time.monotonic() + 10
        while self.send({"cmd": "location"}).get("value") != location:
            if time.monotonic() > deadline:
                raise Failure("the client did not open " + location)
            time.sleep(0.1)

    def state(self):
        return self.send({"cmd": "state"}).get("value", {})

    def wait_state(self, what, test, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if test(self.state()):
                return True
            time.sleep(0.1)
        raise Failure("the client never showed " + what + ": " + json.dumps(self.state().get("vpn")))

    def sign_in(self, dev, email):
        check(self.wait_text("Получить код", 30), "the client shows its sign-in screen")
        self.ok({"cmd": "type", "name": "emailField", "text": email})
        self.ok({"cmd": "click", "text": "Получить код"})
        check(self.wait_text("Код отправлен на " + email), "the client asked for a code")
        code = dev.request("GET", "/dev/outbox?email=" + email)["data"][0]["code"]
        self.ok({"cmd": "type", "name": "codeField", "text": code})
        check(self.wait_text("DISCONNECTED", 30), "the client is signed in and disconnected")
        # A new account is welcomed with its trial once.
        check(self.wait_text("Спасибо!", 15) and self.ok({"cmd": "click", "text": "Спасибо!"}),
              "the welcome dialog is closed")
        # Clicks land by position: nothing may still be fading over the page.
        deadline = time.monotonic() + 5
        while "Добро пожаловать!" in self.send({"cmd": "texts"}).get("value", []):
            if time.monotonic() > deadline:
                raise Failure("the welcome dialog stays")
            time.sleep(0.1)

    def kill_switch_stored(self):
        try:
            with open(os.path.join(self.config_home, "corvane", "preferences.ini")) as f:
                return any(line.strip() == "kill_switch=bool:true" for line in f)
        except OSError:
            return False

    def turn_kill_switch_on(self):
        """Clicks the settings' switch until the preference says on: a page still sliding in can miss a click."""
        self.go("/settings")
        deadline = time.monotonic() + 10
        while not self.kill_switch_stored():
            if time.monotonic() > deadline:
                return False
            self.click("killSwitch")
            time.sleep(0.3)
        return True

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.bridge.kill()


class Devserver:
    def __init__(self, world, bin_dir):
        self.world = world
        self.proc = world.spawn(world.server, os.path.join(bin_dir, "corvane-devserver"), "--listen", SERVER_ADDR,
                                "--port", "0", "--memory")
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            raise Failure("devserver did not start: " + line)
        self.base = line.split("listening on", 1)[1].strip()
        check(self.base.startswith("http://%s:" % SERVER_ADDR), "devserver listens on " + self.base)

    def request(self, method, path, body=None, token=None, device=None):
        cmd = ["curl", "-sS", "--noproxy", "*", "--max-time", "10", "-X", method, self.base + path]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data", json.dumps(body)]
        if token:
            cmd += ["-H", "Authorization: Bearer " + token]
        if device:
            cmd += ["-H", "X-Device-Id: " + device]
        # From the client namespace, as the client itself would (before any tunnel).
        out = self.world.ns(self.world.client, *cmd).stdout
        return json.loads(out) if out.strip() else None

    def sign_in(self):
        self.device = str(uuid.uuid4())
        self.request("POST", "/api/auth/send-code", {"email": EMAIL})
        code = self.request("GET", "/dev/outbox?email=" + EMAIL)["data"][0]["code"]
        answer = self.request("POST", "/api/auth/verify-code",
                              {"email": EMAIL, "code": code,
                               "device": {"name": "netns", "platform": "windows", "deviceId": self.device}})
        self.token = answer["data"]["token"]

    def start_args(self, kill_switch):
        query = "/api/config?excluded=%s%s" % (DIRECT_HOST, "&killSwitch=true" if kill_switch else "")
        data = self.request("GET", query, token=self.token, device=self.device)["data"]
        config = data["config"]
        # What the client strips before the engine sees it.
        config.get("log", {}).pop("output", None)
        for inbound in config.get("inbounds", []):
            inbound.pop("exclude_package", None)
        return {"config": json.dumps(config), "serverIp": data["serverInfo"].get("ip", ""),
                "excludedPackages": [], "killSwitch": kill_switch}


class Test:
    def __init__(self, bin_dir):
        self.bin_dir = bin_dir
        self.w = Namespaces()
        self.target_log = os.path.join(self.w.tmp, "target.log")

    # ---- observations ----------------------------------------------------------------------

    def snapshot(self):
        c = self.w.client
        # Routes the kernel adds by itself (IPv6 link-local coming up late)
        # are nobody's doing here; every other route counts.
        routes = [line for line in (self.w.ns(c, "ip", "route", "show", "table", "all").stdout
                                    + self.w.ns(c, "ip", "-6", "route", "show", "table", "all").stdout).splitlines()
                  if "proto kernel" not in line]
        return (self.w.ns(c, "nft", "list", "ruleset").stdout, self.w.ns(c, "ip", "rule").stdout,
                self.w.ns(c, "ip", "-6", "rule").stdout, sorted(routes))

    def counter(self, name):
        out = self.w.ns(self.w.server, "nft", "-j", "list", "counter", "inet", "cve2e", name).stdout
        for item in json.loads(out)["nftables"]:
            if "counter" in item:
                return item["counter"]["packets"]
        raise Failure("no counter " + name)

    def reset_counters(self):
        self.w.ns(self.w.server, "nft", "reset", "counters", "table", "inet", "cve2e")

    def sources(self):
        with open(self.target_log) as f:
            return [line.split() for line in f]

    def fetch(self, url, *extra):
        """curl from an ordinary process in the client namespace: (ok, body, seconds)."""
        t = time.monotonic()
        p = self.w.ns(self.w.client, "curl", "-sS", "--noproxy", "*", "--max-time", "8", *extra, url, check_rc=False)
        return p.returncode == 0, p.stdout.strip(), time.monotonic() - t

    def udp_query(self):
        return self.w.ns(self.w.client, "python3", "-c", UDP_QUERY, SERVER_ADDR).stdout.strip()

    # ---- the run ---------------------------------------------------------------------------

    def setup(self):
        self.w.up()
        target = self.w.spawn(self.w.server, "python3", "-c", TARGET_PROGRAM, self.target_log)
        check(target.stdout.readline().strip() == "ready", "target listens")
        # Target traffic straight from the client's own address, IPv4 and IPv6.
        self.w.ns(self.w.server, "nft", "-f", "-", input=(
            "table inet cve2e {\n"
            "  counter direct4 {}\n  counter direct6 {}\n"
            "  chain input {\n    type filter hook input priority 0; policy accept;\n"
            "    ip saddr %s th dport { %d, 53 } counter name \"direct4\"\n"
            "    ip6 saddr %s counter name \"direct6\"\n  }\n}\n") % (CLIENT_ADDR, TARGET_PORT, CLIENT_ADDR6))
        self.dev = Devserver(self.w, self.bin_dir)
        self.dev.sign_in()
        ok, body, _ = self.fetch("http://%s:%d/before" % (SERVER_ADDR, TARGET_PORT))
        check(ok and body == CLIENT_ADDR, "without a tunnel the target sees the client's address")
        self.baseline = self.snapshot()
        self.engine = Engine(self.w, self.bin_dir)
        self.engine.start()
        hello = self.engine.call("hello", {"protocol": 1})
        check(hello.get("mode") == "system" and hello["capabilities"] == {
            "fullTunnel": True, "killSwitch": True, "appExclusions": False}, "hello names the system mode")

    def connect(self, kill_switch):
        self.engine.call("start", self.dev.start_args(kill_switch))
        self.engine.wait_event("vpn_connected")
        check(self.engine.call("status") == "connected", "status connected (kill switch %s)" % kill_switch)

    def full_tunnel(self):
        self.connect(False)
        self.reset_counters()
        ok, body, _ = self.fetch("http://%s:%d/tunnel" % (SERVER_ADDR, TARGET_PORT))
        check(ok and body == SERVER_ADDR, "(a) TCP arrives from the VPN server's side")
        check(self.udp_query() == SERVER_ADDR, "(a) UDP to port 53 arrives from the VPN server's side")
        check(self.counter("direct4") == 0, "(a) nothing reached the target from the client's own address")

        ok, body, _ = self.fetch("http://%s:%d/excluded" % (DIRECT_HOST, TARGET_PORT))
        check(ok and body == CLIENT_ADDR, "(b) an excluded domain goes direct")

        self.reset_counters()
        ok, _, took = self.fetch("http://[%s]:%d/v6" % (SERVER_ADDR6, TARGET_PORT))
        check(not ok and took < 3, "(f) IPv6 is refused at once while the tunnel is up (%.2f s)" % took)
        check(self.counter("direct6") == 0, "(f) no IPv6 packet got out")

        self.engine.call("stop")
        check(self.snapshot() == self.baseline, "(d) after stop the ruleset, rules and routes are as before")
        ok, body, _ = self.fetch("http://%s:%d/after" % (SERVER_ADDR, TARGET_PORT))
        check(ok and body == CLIENT_ADDR, "(d) direct traffic again after stop")

    def kill_switch_on_core_death(self):
        self.connect(True)
        self.reset_counters()
        os.kill(self.engine.core_pid(), signal.SIGKILL)
        self.engine.wait_event("vpn_error")
        check(self.engine.call("status") == "blocked", "(c) status says blocked after the core died")
        ok, _, took = self.fetch("http://%s:%d/blocked" % (SERVER_ADDR, TARGET_PORT))
        check(not ok and took < 3, "(c) a request fails at once (%.2f s)" % took)
        check(self.udp_query().startswith("error"), "(c) UDP is refused too")
        check(self.counter("direct4") == 0, "(c) nothing leaked to the target")
        self.engine.call("stop")
        check(self.engine.call("status") == "disconnected", "(c) a deliberate disconnect lifts the block")
        check(self.snapshot() == self.baseline, "(c) nothing left after the disconnect")

    def engine_killed(self):
        self.connect(True)
        self.reset_counters()
        self.engine.kill()
        time.sleep(0.3)  # the core follows its engine
        ok, _, took = self.fetch("http://%s:%d/engine-dead" % (SERVER_ADDR, TARGET_PORT))
        check(not ok and took < 3, "(e) with the engine killed the kill switch still blocks (%.2f s)" % took)
        check(self.counter("direct4") == 0, "(e) nothing leaked while the engine was dead")
        self.engine.start()
        check(self.engine.call("status") == "blocked", "(e) a restarted engine finds the kill switch")
        self.engine.call("stop")
        check(self.snapshot() == self.baseline, "(e) stop after a restart removes everything")

        self.connect(False)
        self.engine.kill()
        self.engine.start()
        check(self.engine.call("status") == "disconnected", "(e) without the kill switch a restart starts clean")
        check(self.snapshot() == self.baseline, "(e) the restarted engine removed every leftover")
        ok, body, _ = self.fetch("http://%s:%d/clean" % (SERVER_ADDR, TARGET_PORT))
        check(ok and body == CLIENT_ADDR, "(e) direct traffic works again")

    def client_sees_the_truth(self):
        """The same kill switch through the real client: what it asks for and what it shows."""
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or not os.path.exists(os.path.join(self.bin_dir, "corvane")):
            log("client part skipped: no session bus with a keyring, or no client built")
            return
        # The client trusts a socket folder of its own user only; the engine
        # made this one for every user.
        os.chmod(os.path.dirname(self.engine.path), 0o700)
        client = Client(self.w, self.bin_dir, self.dev, self.engine.path)
        try:
            client.sign_in(self.dev, "netns-client@corvane.example")
            engine = client.state().get("engine")
            check(engine == {"mode": "system", "fullTunnel": True, "killSwitch": True},
                  "the client knows the system engine and what it enforces: %s" % engine)
            check(client.turn_kill_switch_on(), "kill switch turned on in the settings")
            client.go("/")
            check(client.click("connectButton") and client.wait_text("CONNECTED", 30),
                  "the client connects")
            tables = self.w.ns(self.w.client, "nft", "list", "tables").stdout
            check("corvane_killswitch" in tables, "the client asked the engine for the kill switch")
            self.reset_counters()
            ok, body, _ = self.fetch("http://%s:%d/client" % (SERVER_ADDR, TARGET_PORT))
            check(ok and body == SERVER_ADDR, "the client's tunnel carries an ordinary process's traffic")

            os.kill(self.engine.core_pid(), signal.SIGKILL)
            client.wait_state("the tunnel down", lambda st: st.get("vpn", {}).get("status") == "disconnected")
            check(client.wait_text(KILL_SWITCH_BANNER, 5), "(c) the home screen names the kill switch's block")
            if os.environ.get("CORVANE_SCREENSHOT_DIR"):
                client.ok({"cmd": "screenshot",
                           "path": os.path.join(os.environ["CORVANE_SCREENSHOT_DIR"], "e2e-kill-switch-blocked.png")})
            check(self.engine.call("status") == "blocked", "(c) the engine says blocked")
            ok, _, took = self.fetch("http://%s:%d/client-blocked" % (SERVER_ADDR, TARGET_PORT))
            check(not ok and took < 3, "(c) while the client shows the block, requests fail at once (%.2f s)" % took)
            check(self.counter("direct4") == 0, "(c) nothing leaked while the client showed the block")

            # Connecting again replaces the block with a tunnel; disconnecting on purpose lifts everything.
            check(client.click("connectButton") and client.wait_text("CONNECTED", 30),
                  "the client connects again")
            check(client.click("connectButton") and client.wait_text("DISCONNECTED", 15),
                  "the client disconnects on purpose")
            client.wait_state("the tunnel down", lambda st: st.get("vpn", {}).get("status") == "disconnected")
            check(self.engine.call("status") == "disconnected", "a deliberate disconnect in the client lifts the block")
            check(self.snapshot() == self.baseline, "nothing left after the client's disconnect")
        except Failure:
            log("client shows:", client.send({"cmd": "texts"}).get("value"))
            log("client state:", client.state())
            log("client log:", "".join(client.log[-60:]))
            raise
        finally:
            client.stop()

    def main(self):
        try:
            self.setup()
            self.full_tunnel()
            self.kill_switch_on_core_death()
            self.engine_killed()
            self.client_sees_the_truth()
            log("all passed")
            return 0
        except Failure as e:
            log("FAILED -", e)
            for p in self.w.procs:
                if p.poll() is not None and p.stdout:
                    log("output of", p.args[3:5], p.stdout.read()[-2000:])
            return 1
        finally:
            self.w.down()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        log("skipped: needs root for network namespaces")
        return SKIP
    for tool in ("ip", "nft", "curl", "v2ray", "pgrep"):
        if not shutil.which(tool):
            log("skipped: %s is not installed" % tool)
            return SKIP
    return Test(sys.argv[1]).main()


if __name__ == "__main__":
    sys.exit(main())
