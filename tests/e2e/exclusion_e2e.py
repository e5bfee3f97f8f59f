#!/usr/bin/env python3
"""Excluded applications go around the system engine's tunnel, and nothing else does.

Two network namespaces: "far" (a VPN server on 198.18.0.1 and services that
answer with the source address they saw) and "client" (the system engine,
driven over its socket by uid 64010, a member of the control group). A
cgroup v2 folder of this run stands in for the machine's tree: it holds
user.slice/user-64010.slice/user@64010.service/app.slice with scopes made by
hand, and the same for uid 64011; the engine is pointed at it with
--cgroup-root. A probe is a process that puts itself in a scope (its pid
into cgroup.procs) and then talks to the far side: an excluded application's
TCP, UDP and DNS arrive from the client's own address, everything else from
the VPN server's.

Cases: excluded, another application, an ordinary process, another user's
scope of the same application, a scope made after connecting, a sub-group,
a scope removed and made again under its name, a scope inside the
application's own slice; open connections across reconnects that lift one
exclusion and add another; the kill switch with the core dead, and after the
engine restarts under it; the ruleset after stop.

Root only (exits 77 otherwise); traffic stays inside the namespaces made
here; namespaces and cgroups go away at the end.
Usage: exclusion_e2e.py BIN_DIR
"""

import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from leak_e2e import Failure, netns, run, serve  # noqa: E402
import leak_e2e  # noqa: E402

SKIP = 77
FAR, CLIENT = "198.18.0.1", "198.18.0.2"
VPN_PORT, TCP_PORT, UDP_PORT = 443, 8080, 5000
UUID = str(uuid.uuid4())
CORE_UID, OWNER, OTHER, GROUP = "64999", 64010, 64011, 64100
NAMES = {n: "ex%s%d" % (n[:2], os.getpid()) for n in ("far", "client")}
leak_e2e.NAMES = NAMES  # netns() and serve() look names up there

# A process in a scope: joins it, then asks the far side once (tcp, udp, dns)
# or keeps one TCP connection and asks again for each line on stdin (hold).
PROBE = r'''
import os, socket, sys
cg, kind, far = sys.argv[1], sys.argv[2], sys.argv[3]
if cg != "-":
    with open(os.path.join(cg, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
def ask(s):
    try:
        s.sendall(b"q") if s.type == socket.SOCK_STREAM else s.sendto(b"q", dst)
        return s.recv(256).decode() or "closed"
    except OSError as e:
        return type(e).__name__
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind in ("udp", "dns") else socket.SOCK_STREAM)
s.settimeout(1.0)
dst = (far, {"tcp": 8080, "hold": 8080, "udp": 5000, "dns": 53}[kind])
try:
    if s.type == socket.SOCK_STREAM:
        s.connect(dst)
except OSError as e:
    print(type(e).__name__, flush=True)
    sys.exit(0)
print(ask(s), flush=True)
if kind == "hold":
    s.settimeout(5)
    for _ in sys.stdin:
        print(ask(s), flush=True)
'''


def log(*args):
    print("exclusion:", *args, flush=True)


def check(cond, what):
    if not cond:
        raise Failure(what)
    log("ok -", what)


def cgroup2_mount():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            head, _, tail = line.partition(" - ")
            if tail.split()[0] == "cgroup2" and head.split()[4].startswith("/sys/fs/cgroup"):
                return head.split()[4]
    return None


def tcp_source(ready, addr, port):
    """Answers every chunk on a connection with the address it came from."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(64)
    ready.release()

    def answer(c, peer):
        c.settimeout(60)
        try:
            while c.recv(256):
                c.sendall(peer[0].encode())
        except OSError:
            pass
        c.close()

    while True:
        c, peer = s.accept()
        threading.Thread(target=answer, args=(c, peer), daemon=True).start()


def udp_source(ready, addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    ready.release()
    while True:
        _, peer = s.recvfrom(2048)
        s.sendto(peer[0].encode(), peer)


class Engine(leak_e2e.Engine):
    """The system engine of leak_e2e, pointed at this run's cgroup tree and
    driven by the owner's uid."""

    def __init__(self, bin_dir, folder, cgroup_root):
        super().__init__(bin_dir, folder)
        self.cgroup_root = cgroup_root

    def start(self):
        self.proc = subprocess.Popen(("nsenter", "--net=/run/netns/" + NAMES["client"], self.bin, "--system",
                                      "--socket", self.path, "--core-user", CORE_UID, "--control-group", str(GROUP),
                                      "--cgroup-root", self.cgroup_root),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = ""
        for _ in range(50):
            line = self.proc.stdout.readline()
            if not line or "listening on" in line:
                break
        if "listening on" not in line:
            raise Failure("the engine did not start: " + line)
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True).start()
        # Credentials are taken at connect: the socket is the owner's.
        os.setgroups([GROUP])
        os.setegid(OWNER)
        os.seteuid(OWNER)
        try:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(self.path)
        finally:
            os.seteuid(0)
            os.setegid(0)
            os.setgroups([])
        self.buf, self.events, self.next_id = b"", [], 1

    def request(self, method, args):
        """The whole answer, error or not."""
        rid, self.next_id = self.next_id, self.next_id + 1
        self.sock.sendall(json.dumps({"id": rid, "method": method, "args": args}).encode() + b"\n")
        deadline = time.monotonic() + 20
        while True:
            msg = self._line(deadline)
            if msg is None:
                raise Failure("no answer to " + method)
            if msg.get("id") == rid:
                return msg
            if "method" in msg:
                self.events.append(msg["method"])

    def connect(self, kill_switch, excluded=()):
        config = {"log": {"loglevel": "warning"},
                  "inbounds": [{"tag": "socks", "listen": "127.0.0.1", "port": 10808, "protocol": "socks"}],
                  "outbounds": [{"tag": "proxy", "protocol": "vless",
                                 "settings": {"vnext": [{"address": FAR, "port": VPN_PORT,
                                                         "users": [{"id": UUID, "encryption": "none"}]}]},
                                 "streamSettings": {"network": "tcp"}}]}
        self.events = [e for e in self.events if e != "vpn_connected"]
        self.call("start", {"config": json.dumps(config), "serverIp": FAR, "killSwitch": kill_switch,
                            "excludedPackages": list(excluded)})
        self.wait_event("vpn_connected")


class Test:
    def __init__(self, bin_dir, mount):
        self.bin_dir = bin_dir
        self.tmp = tempfile.mkdtemp(prefix="corvane-excl-")
        os.chmod(self.tmp, 0o755)  # the owner reaches the engine's socket in it
        self.root = os.path.join(mount, "corvane-excl-%d" % os.getpid())
        self.procs, self.made = [], []

    def ns(self, name, *cmd, **kw):
        return run("nsenter", "--net=/run/netns/" + NAMES[name], *cmd, **kw)

    # ---- cgroups ----------------------------------------------------------------------------

    def slice(self, uid=OWNER):
        return os.path.join(self.root, "user.slice/user-%d.slice/user@%d.service/app.slice" % (uid, uid))

    def scope(self, name, uid=OWNER):
        path = os.path.join(self.slice(uid), name)
        os.makedirs(path, exist_ok=True)
        return path

    def remove_cgroups(self):
        for top, dirs, _ in os.walk(self.root, topdown=False) if os.path.isdir(self.root) else ():
            for pid in open(os.path.join(top, "cgroup.procs")).read().split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
            for _ in range(100):
                try:
                    os.rmdir(top)
                    break
                except OSError:
                    time.sleep(0.02)  # a killed process leaves its cgroup a moment later

    # ---- probes -----------------------------------------------------------------------------

    def probe(self, cg, kind):
        p = subprocess.run(("nsenter", "--net=/run/netns/" + NAMES["client"], sys.executable, "-c", PROBE,
                            cg or "-", kind, FAR), capture_output=True, text=True, timeout=20)
        return p.stdout.strip() or p.stderr.strip()[-200:]

    def trio(self, cg):
        return {k: self.probe(cg, k) for k in ("tcp", "udp", "dns")}

    def paths(self, cg, want, what):
        got = self.trio(cg)
        check(all(v == want for v in got.values()), "%s: TCP, UDP and DNS %s %s" % (
            what, "arrive from the client's own address" if want == CLIENT else "go through the tunnel", got))

    def eventually_direct(self, cg):
        """The engine loads a new scope within milliseconds; a probe retries briefly, bounded."""
        for _ in range(40):
            got = self.probe(cg, "udp")
            if got == CLIENT:
                return got
        return got

    def hold(self, cg):
        p = subprocess.Popen(("nsenter", "--net=/run/netns/" + NAMES["client"], sys.executable, "-c", PROBE, cg, "hold",
                              FAR), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p, p.stdout.readline().strip()

    @staticmethod
    def again(held):
        p, _ = held
        p.stdin.write("x\n")
        p.stdin.flush()
        return p.stdout.readline().strip()

    # ---- setup ------------------------------------------------------------------------------

    def setup(self):
        for n in ("far", "client"):
            run("ip", "netns", "add", NAMES[n])
            self.made.append(NAMES[n])
            self.ns(n, "ip", "link", "set", "lo", "up")
        run("ip", "-n", NAMES["client"], "link", "add", "vcl", "type", "veth", "peer", "name", "vfar", "netns", NAMES["far"])
        for n, dev, a4 in (("far", "vfar", FAR + "/24"), ("client", "vcl", CLIENT + "/24")):
            self.ns(n, "ip", "addr", "add", a4, "dev", dev)
            self.ns(n, "ip", "link", "set", dev, "up")
        self.ns("client", "ip", "route", "add", "default", "via", FAR)
        ready = threading.Semaphore(0)
        for fn, port in ((tcp_source, TCP_PORT), (udp_source, UDP_PORT), (udp_source, 53)):
            serve("far", fn, ready, FAR, port)
        for _ in range(3):
            if not ready.acquire(timeout=5):
                raise Failure("a service did not start")
        server = {"log": {"loglevel": "warning"},
                  "inbounds": [{"listen": FAR, "port": VPN_PORT, "protocol": "vless",
                                "settings": {"clients": [{"id": UUID}], "decryption": "none"},
                                "streamSettings": {"network": "tcp"}}],
                  "outbounds": [{"protocol": "freedom"}]}
        path = os.path.join(self.tmp, "server.json")
        with open(path, "w") as f:
            json.dump(server, f)
        self.procs.append(subprocess.Popen(("nsenter", "--net=/run/netns/" + NAMES["far"], shutil.which("v2ray"),
                                            "-config", path), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 10
        while "%s:%d" % (FAR, VPN_PORT) not in self.ns("far", "ss", "-Htln").stdout:
            if time.monotonic() > deadline:
                raise Failure("the VPN server did not start")
            time.sleep(0.05)

        os.mkdir(self.root)
        self.firefox = self.scope("app-gnome-firefox-1001.scope")
        self.console = self.scope("app-gnome-org.gnome.Console-1002.scope")
        self.stranger = self.scope("app-gnome-firefox-1003.scope", OTHER)
        self.baseline = self.snapshot()
        self.engine = Engine(self.bin_dir, os.path.join(self.tmp, "run"), self.root)
        self.engine.start()

    def snapshot(self):
        return self.ns("client", "nft", "list", "ruleset").stdout, self.ns("client", "ip", "rule").stdout

    # ---- the cases --------------------------------------------------------------------------

    def run(self):
        e = self.engine
        caps = e.call("hello")["capabilities"]
        check(caps.get("appExclusions") is True and caps.get("fullTunnel") is True,
              "hello: the system engine can exclude applications here %s" % caps)
        for bad in (["a b"], ["x\";flush ruleset"], "firefox", [1], ["a" * 256], ["a"] * 513):
            msg = e.request("start", {"config": "{}", "excludedPackages": bad})
            err = msg.get("error", {})
            check(err.get("code") == "BAD_REQUEST" and "excludedPackages" in err.get("message", ""),
                  "start refuses excludedPackages %s" % json.dumps(bad)[:40])

        check(self.probe(self.firefox, "tcp") == CLIENT, "no tunnel: the far side sees the client's own address")
        # A terminal groups its tabs in a slice named after it.
        tab = self.scope("app-org.example.Term.slice/vte-spawn-1.scope")
        e.connect(False, ["firefox", "org.example.Term"])
        self.paths(tab, CLIENT, "a scope inside the excluded application's slice")
        self.paths(self.firefox, CLIENT, "the excluded application")
        self.paths(self.console, FAR, "another application")
        self.paths(None, FAR, "an ordinary process")
        self.paths(self.stranger, FAR, "the same application in another user's tree")
        sub = os.path.join(self.firefox, "tab")
        os.mkdir(sub)
        self.paths(sub, CLIENT, "a process in a sub-group of the excluded scope")
        late = self.scope("app-firefox@late1.service")
        check(self.eventually_direct(late) == CLIENT, "a scope made after connecting is excluded")
        self.paths(late, CLIENT, "the scope made after connecting")
        os.rmdir(late)
        os.mkdir(late)
        check(self.eventually_direct(late) == CLIENT, "a scope removed and made again under its name is excluded")

        # Reconnects: a connection keeps the path it started on; new ones take the new path.
        held = self.hold(self.firefox)
        check(held[1] == CLIENT, "a connection of the excluded application opens directly")
        e.connect(False, ["org.gnome.Console"])
        check(self.again(held) == CLIENT, "it keeps working, directly, after a reconnect that lifts the exclusion")
        check(self.probe(self.firefox, "tcp") == FAR, "a new connection of that application goes through the tunnel")
        console = self.hold(self.console)
        check(console[1] == CLIENT, "the application excluded by the reconnect opens directly")
        e.connect(False, ["org.gnome.Console", "firefox"])
        check(self.again(console) == CLIENT and self.again(held) == CLIENT,
              "open direct connections survive a reconnect that adds an exclusion")
        for p in (held[0], console[0]):
            p.stdin.close()
            p.wait(timeout=10)

        # The kill switch with the core dead: only the excluded application gets out.
        e.connect(True, ["firefox"])
        os.kill(e.core_pid(), signal.SIGKILL)
        e.wait_event("vpn_error")
        check(e.call("status") == "blocked", "core killed under the kill switch: the engine says blocked")
        self.paths(self.firefox, CLIENT, "core dead, kill switch on: the excluded application")
        refused = {"%s %s" % (who, k): self.probe(cg, k) for who, cg in (("console", self.console), ("ordinary", None))
                   for k in ("tcp", "udp", "dns")}
        check(all(v not in (CLIENT, FAR) for v in refused.values()),
              "core dead, kill switch on: every other process is refused %s" % refused)
        late2 = self.scope("app-gnome-firefox-1004.scope")
        check(self.eventually_direct(late2) == CLIENT, "core dead: a new scope of the application is let through too")

        # A restart under the kill switch goes on following the owner's scopes.
        e.stop_service(signal.SIGUSR1)
        e.start()
        check(e.call("status") == "blocked", "after a restart the kill switch still blocks")
        late3 = self.scope("app-gnome-firefox-1005.scope")
        check(self.eventually_direct(late3) == CLIENT, "after a restart a new scope of the application is let through")
        check(self.probe(self.console, "tcp") not in (CLIENT, FAR), "after a restart another application is still refused")

        e.call("stop")
        check(self.snapshot() == self.baseline, "after stop the ruleset and rules are as before")
        check(self.probe(self.console, "tcp") == CLIENT, "after stop every application goes directly again")

    def main(self):
        started = time.monotonic()
        try:
            self.setup()
            self.run()
            log("all passed in %.1f s" % (time.monotonic() - started))
            return 0
        except Failure as e:
            log("FAILED -", e)
            if getattr(self, "engine", None) and self.engine.proc:
                log("engine said:", "".join(getattr(self.engine, "lines", [])[-40:]))
            return 1
        finally:
            if getattr(self, "engine", None) and self.engine.proc:
                self.procs.append(self.engine.proc)
            for p in reversed(self.procs):
                if p.poll() is None:
                    p.kill()
                    p.wait()
            self.remove_cgroups()
            for n in self.made:
                subprocess.run(("ip", "netns", "del", n), capture_output=True)
            shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        log("skipped: needs root for network namespaces and cgroups")
        return SKIP
    for tool in ("ip", "nft", "nsenter", "v2ray", "pgrep", "ss"):
        if not shutil.which(tool):
            log("skipped: %s is not installed" % tool)
            return SKIP
    mount = cgroup2_mount()
    release = tuple(int(x) for x in platform.release().split("-")[0].split(".")[:2])
    if not mount or release < (5, 13):
        log("skipped: needs cgroup v2 under /sys/fs/cgroup and a kernel of 5.13 or later")
        return SKIP
    return Test(sys.argv[1], mount).main()


if __name__ == "__main__":
    sys.exit(main())
