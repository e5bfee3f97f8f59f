#!/usr/bin/env python3
"""Who may drive the system engine, and what a hostile configuration gets out of it.

The engine runs as root in a network namespace of its own (its firewall rules
land there); callers talk to its socket as root, as members of the control
group and as an unprivileged uid, each through setpriv. The core runs as a
uid of its own. Nothing is sent outside the namespace, and everything made
here goes away at the end, on failure too.

polkit is Debian's polkitd on a private system bus, with the package's action
and a rule of the test's own bound over its folders in a mount namespace.

Needs root, nft, ip, setpriv, v2ray, dbus-daemon and polkitd; exits 77
(skipped) without them.
Usage: system_door_test.py BIN_DIR
"""

import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
CORE_UID = 64999                 # the core's own user (no name needed)
GROUP = 64100                    # the control group, given to the engine as a gid
MEMBER, OTHER_MEMBER = 64001, 64002
STRANGER = 65534
SERVER = "198.18.0.1"            # the tunnel's server; nothing answers there, the core only has to listen
POLKIT_YES, POLKIT_NO = 1, 2     # "daemon" and "bin": users polkit's rule allows and refuses

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""

RULES = """polkit.addRule(function(action, subject) {
    if (action.id == "com.corvane.vpn.control")
        return subject.user == "daemon" ? polkit.Result.YES : polkit.Result.NO;
});
"""

POLKITD = "/usr/lib/polkit-1/polkitd"

BRIDGE = r'''
import socket, sys, threading
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
def pump():
    for line in s.makefile("rb"):
        sys.stdout.write(line.decode())
        sys.stdout.flush()
    sys.stdout.close()
threading.Thread(target=pump, daemon=True).start()
print("connected", flush=True)
for line in sys.stdin:
    s.sendall(line.encode())
'''

HOLDER = r'''
import socket, sys
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    held.append(s)
print("holding %d" % len(held), flush=True)
sys.stdin.read()
'''


def log(*args):
    print("door:", *args, flush=True)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    log("ok -", what)


def as_user(uid, groups=()):
    """setpriv's prefix for a process of that uid (and supplementary groups)."""
    if uid == 0:
        return []
    cmd = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid]
    cmd += ["--groups=" + ",".join(str(g) for g in groups)] if groups else ["--clear-groups"]
    return cmd


class Lines:
    """A process's stdout as lines, read without blocking the test forever."""

    def __init__(self, proc):
        self.q = queue.Queue()
        threading.Thread(target=self._pump, args=(proc,), daemon=True).start()

    def _pump(self, proc):
        for line in proc.stdout:
            self.q.put(line)
        self.q.put(None)

    def get(self, timeout):
        try:
            return self.q.get(timeout=timeout)
        except queue.Empty:
            return None


class Caller:
    """One connection to the engine's socket, made by a process of a given uid."""

    def __init__(self, path, uid, groups=()):
        self.proc = subprocess.Popen(as_user(uid, groups) + ["python3", "-c", BRIDGE, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = Lines(self.proc)
        self.events = []
        self.next_id = 1
        first = self.lines.get(10)
        if first is None or first.strip() != "connected":
            raise Failure("uid %d could not connect: %s" % (uid, first))

    def call(self, method, args=None, timeout=20):
        rid = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": rid, "method": method, "args": args}) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(max(0.0, deadline - time.monotonic()))
            if line is None:
                raise Failure("no answer to %s" % method)
            msg = json.loads(line)
            if msg.get("id") == rid:
                return msg
            if "method" in msg:
                self.events.append(msg["method"])

    def result(self, method, args=None):
        msg = self.call(method, args)
        if "error" in msg:
            raise Failure("%s: %s" % (method, msg["error"]))
        return msg["result"]

    def wait_event(self, name, timeout=15):
        deadline = time.monotonic() + timeout
        while name not in self.events:
            line = self.lines.get(max(0.0, deadline - time.monotonic()))
            if line is None:
                raise Failure("no %s event (got %s)" % (name, self.events))
            msg = json.loads(line)
            if "method" in msg:
                self.events.append(msg["method"])
        self.events.remove(name)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def config(socks_port, **extra):
    """A client configuration as the backend sends it, with extra top-level keys."""
    c = {
        "log": {"loglevel": "warning"},
        "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": socks_port,
                      "settings": {"auth": "noauth", "udp": True}}],
        "outbounds": [
            {"tag": "proxy", "protocol": "vless",
             "settings": {"vnext": [{"address": SERVER, "port": 443,
                                     "users": [{"id": "6c1b0e1a-7d43-4b8e-9d59-4f1f7f7e2a11", "encryption": "none"}]}]},
             "streamSettings": {"network": "tcp", "security": "none"}},
            {"tag": "direct", "protocol": "freedom", "settings": {}}],
    }
    for key, value in extra.items():
        c[key] = value
    return c


class Test:
    def __init__(self, bin_dir):
        self.bin_dir = bin_dir
        self.ns = "cvd%d" % os.getpid()
        self.peer = "cvp%d" % os.getpid()
        self.tmp = tempfile.mkdtemp(prefix="corvane-door-")
        os.chmod(self.tmp, 0o755)  # every local user reaches the socket inside
        self.path = os.path.join(self.tmp, "run", "engine.sock")
        self.engine = None
        self.callers = []
        self.port = 18000 + os.getpid() % 1000

    def nsx(self, *cmd, **kw):
        return subprocess.run(("ip", "netns", "exec", self.ns) + cmd, capture_output=True, text=True, **kw)

    def start_polkit(self):
        """A private system bus with Debian's polkitd on it, which reads our
        action and one rule through bind mounts of its own."""
        root = os.path.join(self.tmp, "polkit")
        for d in ("rules", "empty", "actions"):
            os.makedirs(os.path.join(root, d), mode=0o755)
        os.chmod(root, 0o755)
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "packaging",
                                 "com.corvane.vpn.policy"), os.path.join(root, "actions"))
        with open(os.path.join(root, "rules", "50-door-test.rules"), "w") as f:
            f.write(RULES)
        bus = os.path.join(root, "system_bus")
        with open(os.path.join(root, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG % bus)
        self.bus = subprocess.Popen(("dbus-daemon", "--config-file=" + os.path.join(root, "bus.conf"), "--nofork",
                                     "--nopidfile"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
        deadline = time.monotonic() + 5
        while not os.path.exists(bus) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.bus_address = "unix:path=" + bus
        mounts = " && ".join("mount --bind %s %s" % (os.path.join(root, src), dst) for src, dst in (
            ("rules", "/etc/polkit-1/rules.d"), ("empty", "/usr/share/polkit-1/rules.d"),
            ("actions", "/usr/share/polkit-1/actions")))
        self.polkitd = subprocess.Popen(("unshare", "--mount", "--propagation", "private", "sh", "-c",
                                         mounts + " && exec " + POLKITD),
                                        env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        start_new_session=True)
        lines = Lines(self.polkitd)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            line = lines.get(1)
            if line and "Acquired the name" in line:
                break
            if line is None and self.polkitd.poll() is not None:
                raise Failure("polkitd did not start")
        else:
            raise Failure("polkitd never took its name on the bus")
        log("ok - polkitd serves a private system bus")

    def setup(self):
        self.start_polkit()
        # A network beside the engine's namespace, so it has a route to capture.
        for ns in (self.ns, self.peer):
            subprocess.run(("ip", "netns", "add", ns), check=True)
        subprocess.run(("ip", "link", "add", "vd" + self.ns[3:], "netns", self.ns, "type", "veth",
                        "peer", "name", "vp" + self.ns[3:], "netns", self.peer), check=True)
        for ns, dev, address in ((self.ns, "vd", "198.18.0.2/24"), (self.peer, "vp", SERVER + "/24")):
            for cmd in (("ip", "link", "set", "lo", "up"), ("ip", "addr", "add", address, "dev", dev + self.ns[3:]),
                        ("ip", "link", "set", dev + self.ns[3:], "up")):
                subprocess.run(("ip", "netns", "exec", ns) + cmd, check=True, capture_output=True)
        self.nsx("ip", "route", "add", "default", "via", SERVER, check=True)
        self.engine = subprocess.Popen(
            ("ip", "netns", "exec", self.ns, os.path.join(self.bin_dir, "corvane-engine"), "--system",
             "--socket", self.path, "--core-user", str(CORE_UID), "--control-group", str(GROUP)),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
            env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address))
        self.engine_lines = Lines(self.engine)
        self.engine_log = []
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            line = self.engine_lines.get(1)
            if line:
                self.engine_log.append(line)
            if line and "listening on" in line:
                break
            if line is None and self.engine.poll() is not None:
                break
        check(any("listening on" in l for l in self.engine_log), "the system engine listens")

    def caller(self, uid, groups=()):
        c = Caller(self.path, uid, groups)
        self.callers.append(c)
        return c

    def core_pid(self):
        out = subprocess.run(("pgrep", "-P", str(self.engine.pid)), capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None

    def listeners(self):
        """Every TCP listener and bound UDP socket in the namespace, as (address hex, port)."""
        found = []
        for table in ("tcp", "tcp6", "udp", "udp6"):
            text = self.nsx("cat", "/proc/net/" + table).stdout
            for line in text.splitlines()[1:]:
                f = line.split()
                if table.startswith("tcp") and f[3] != "0A":
                    continue
                address, port = f[1].split(":")
                found.append((address, int(port, 16)))
        return found

    # ---- who may do what ---------------------------------------------------------------

    def access(self):
        root, member, other, stranger = (self.caller(0), self.caller(MEMBER, [GROUP]), self.caller(OTHER_MEMBER, [GROUP]),
                                         self.caller(STRANGER))
        for who, c, may in (("root", root, True), ("a member", member, True), ("another member", other, True),
                            ("a stranger", stranger, False)):
            hello = c.result("hello", {"protocol": 1})
            check(hello.get("mode") == "system" and hello.get("canControl") is may,
                  "hello tells %s canControl=%s" % (who, may))
        check(stranger.result("status") == "disconnected", "status stays open to every user")
        start = {"config": json.dumps(config(self.port)), "serverIp": SERVER, "killSwitch": True}
        for method, args in (("start", start), ("stop", None), ("ping", {"host": "127.0.0.1", "port": 1, "timeout": 100})):
            msg = stranger.call(method, args)
            check(msg.get("error", {}).get("code") == "FORBIDDEN" and str(GROUP) in msg["error"]["message"],
                  "a stranger's %s is refused, naming the group" % method)
        check(self.nsx("nft", "list", "tables").stdout.strip() == "", "nothing was loaded for the stranger")

        check(member.result("start", start) == "started", "a member starts the tunnel")
        member.wait_event("vpn_connected")
        self.core_is_not_root()

        for who, c in (("another member", other), ("a stranger", stranger)):
            for method, args in (("stop", None), ("start", start)):
                msg = c.call(method, args)
                check(msg.get("error", {}).get("code") == "FORBIDDEN", "%s may not %s the member's tunnel" % (who, method))
        check(member.result("status") == "connected", "the member's tunnel is still up")

        # One user holding many connections locks nobody else out.
        holder = subprocess.Popen(as_user(STRANGER) + ["python3", "-c", HOLDER, self.path, "40"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            line = Lines(holder).get(10)
            check(line is not None and line.startswith("holding 40"), "a stranger holds 40 connections")
            late_root = self.caller(0)
            check(late_root.result("status") == "connected", "root still gets an answer")
            late_owner = self.caller(MEMBER, [GROUP])
            check(late_owner.result("status") == "connected", "the tunnel's owner still gets an answer")
            late_other = self.caller(OTHER_MEMBER, [GROUP])
            check(late_other.result("status") == "connected", "another user still gets an answer")
        finally:
            holder.kill()
            holder.wait()
        root.result("stop")
        check(root.result("status") == "disconnected", "root stops anyone's tunnel")
        self.root = root

    def core_is_not_root(self):
        pid = self.core_pid()
        check(pid is not None, "the core runs")
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        uids = status["Uid"].split()
        check(uids == [str(CORE_UID)] * 4, "the core runs as its own uid (%s)" % status["Uid"])
        check(status["Groups"].strip() == "", "the core has no supplementary groups")
        network = (1 << 12) | (1 << 10)  # CAP_NET_ADMIN, CAP_NET_BIND_SERVICE
        for field in ("CapEff", "CapPrm", "CapAmb", "CapBnd"):
            check(int(status[field], 16) == network, "%s holds only the network capabilities (%s)" % (field, status[field]))
        check(int(status["CapInh"], 16) & ~network == 0, "nothing else inheritable")
        check(status["NoNewPrivs"].strip() == "1", "the core can gain no privileges")

    def polkit(self):
        """Neither root nor in the group: polkit's answer for the calling process decides."""
        yes, no = self.caller(POLKIT_YES), self.caller(POLKIT_NO)
        check(yes.result("hello", {"protocol": 1}).get("canControl") is True, "polkit allows the user its rule names")
        check(no.result("hello", {"protocol": 1}).get("canControl") is False, "polkit refuses another user")
        start = {"config": json.dumps(config(self.port)), "serverIp": SERVER, "killSwitch": False}
        msg = no.call("start", start)
        check(msg.get("error", {}).get("code") == "FORBIDDEN", "the refused user cannot start")
        check(yes.result("start", start) == "started", "the allowed user starts the tunnel")
        yes.wait_event("vpn_connected")
        check(no.call("stop").get("error", {}).get("code") == "FORBIDDEN", "the refused user cannot stop it")
        check(yes.call("stop").get("result", "x") is None, "the allowed user stops it")

    # ---- hostile configurations ----------------------------------------------------------

    def hostile(self):
        planted = os.path.join(self.tmp, "planted")
        secret_line = open("/etc/shadow").readline().strip() if os.path.exists("/etc/shadow") else "root:"
        open_port, detour_port, doko_port = self.port + 1, self.port + 2, self.port + 3
        base = config(self.port)
        vnext = base["outbounds"][0]["settings"]["vnext"][0]

        def outbound_with(**stream):
            c = config(self.port)
            c["outbounds"][0]["streamSettings"].update(stream)
            return c

        def address(text):
            c = config(self.port)
            c["outbounds"][0]["settings"]["vnext"][0]["address"] = text
            return c

        open_inbounds = config(self.port, inboundDetour=[{"protocol": "socks", "listen": "0.0.0.0", "port": detour_port}])
        open_inbounds["inbounds"][0]["listen"] = "0.0.0.0"
        open_inbounds["inbounds"].append({"protocol": "dokodemo-door", "listen": "0.0.0.0", "port": doko_port,
                                          "settings": {"address": "127.0.0.1", "port": 22, "network": "tcp"}})
        open_inbounds["inbounds"].append({"tag": "api", "protocol": "dokodemo-door", "port": open_port,
                                          "settings": {"address": "127.0.0.1"}})
        open_inbounds["api"] = {"tag": "api", "services": ["HandlerService"]}
        socket_out = config(self.port)
        socket_out["outbounds"].append({"tag": "bus", "protocol": "freedom",
                                        "streamSettings": {"network": "domainsocket",
                                                           "dsSettings": {"path": "/run/dbus/system_bus_socket"}}})
        cases = [
            # name, configuration, refused field (None: accepted and neutralised)
            ("inbounds open to the network", open_inbounds, None),
            ("log files", config(self.port, log={"loglevel": "debug", "error": planted + "-error",
                                                 "access": planted + "-access"}), None),
            ("a local socket as outbound", socket_out, "outbounds[2].streamSettings"),
            ("a scope id carrying nft text", address('::2%x;include"/etc/shadow";'), "vnext[0].address"),
            ("a certificate file", outbound_with(security="tls", tlsSettings={"certificates": [{"certificateFile": "/etc/shadow",
                                                                                                  "keyFile": "/etc/shadow"}]}),
             "certificates[0]"),
            ("a data file in the routing", config(self.port, routing={"rules": [{"type": "field", "domain": ["ext:/etc/shadow:x"],
                                                                                  "outboundTag": "direct"}]}),
             "routing.rules[0].domain"),
        ]
        member = self.caller(MEMBER, [GROUP])
        for name, cfg, refused in cases:
            msg = member.call("start", {"config": json.dumps(cfg), "serverIp": SERVER, "killSwitch": False})
            if refused:
                error = msg.get("error", {})
                check(error.get("code") == "BAD_CONFIG" and refused in error.get("message", ""),
                      "%s is refused, naming %s" % (name, refused))
                check(secret_line not in json.dumps(msg) and "shadow" not in json.dumps(msg),
                      "%s: no file content or path comes back" % name)
                continue
            check(msg.get("result") == "started", "%s: the tunnel starts" % name)
            member.wait_event("vpn_connected")
            beyond = [(a, p) for a, p in self.listeners() if a not in ("0100007F", "00000000000000000000000001000000")]
            check(beyond == [], "%s: nothing listens beyond loopback (%s)" % (name, beyond))
            check(not any(p in (detour_port, doko_port, open_port) for _, p in self.listeners()),
                  "%s: the dropped inbounds do not exist" % name)
            check(not [f for f in os.listdir(self.tmp) if f.startswith("planted")], "%s: no file appeared" % name)
            member.result("stop")
        check(self.nsx("nft", "list", "tables").stdout.strip() == "", "nothing left after the hostile starts")

    def main(self):
        try:
            self.setup()
            self.access()
            self.polkit()
            self.hostile()
            log("all passed")
            return 0
        except (Failure, subprocess.CalledProcessError) as e:
            log("FAILED -", e)
            while True:
                line = self.engine_lines.get(0.2) if self.engine else None
                if line is None:
                    break
                self.engine_log.append(line)
            log("engine log:", "".join(self.engine_log[-40:]))
            return 1
        finally:
            for c in self.callers:
                c.close()
            for p in (getattr(self, "polkitd", None), getattr(self, "bus", None)):
                if p and p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
            if self.engine and self.engine.poll() is None:
                os.killpg(self.engine.pid, signal.SIGTERM)
                try:
                    self.engine.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(self.engine.pid, signal.SIGKILL)
                    self.engine.wait()
            for ns in (self.ns, self.peer):
                subprocess.run(("ip", "netns", "del", ns), capture_output=True)
            shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        log("skipped: needs root for network namespaces and other users")
        return SKIP
    for tool in ("ip", "nft", "setpriv", "v2ray", "pgrep", "dbus-daemon", "unshare", POLKITD):
        if not shutil.which(tool):
            log("skipped: %s is not installed" % tool)
            return SKIP
    return Test(sys.argv[1]).main()


if __name__ == "__main__":
    sys.exit(main())
