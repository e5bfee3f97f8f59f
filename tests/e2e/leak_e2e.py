#!/usr/bin/env python3
"""Nothing leaves the machine beside the tunnel while the system engine holds one.

Three network namespaces: "far" (a VPN server on 198.18.0.1 and the
services behind it), "client" (the system engine, driven over its socket)
and "container" (a network namespace behind the client, forwarded and
masqueraded the way container runtimes do it). A counter in "far" sees every
packet that arrives from the client's side except the tunnel's own flows;
a probe that reaches it in the clear is a leak.

First a positive control: with no tunnel, every probe must be counted. Then
each probe alone (TCP, UDP, ICMP, DNS over UDP and TCP, TCP 853, IPv6, the
same from sockets bound to the interface, TCP and UDP from the container)
must count 0 while connected with and without the kill switch, with the core
killed under the kill switch, and with the engine killed and started again;
three server changes under a 100 Hz prober must count 0 too. Ordinary TCP,
UDP and DNS (directly and through a resolver stub on 127.0.0.53) work through
the tunnel; a connection into the client opened before "start" keeps
echoing, and a new one is answered. After stop the ruleset, rules and routes
are as before and the probes are seen again.

Root only (exits 77 otherwise); traffic stays inside the namespaces made
here, which go away at the end.
Usage: leak_e2e.py BIN_DIR
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SKIP = 77
FAR, CLIENT, CONTAINER = "198.18.0.1", "198.18.0.2", "10.231.0.2"
FAR6, CLIENT6 = "2001:db8::1", "2001:db8::2"
GATEWAY = "10.231.0.1"
VPN_PORTS = (443, 8443)
TCP_PORT, UDP_PORT, ECHO_PORT = 8080, 5000, 7000
UUID = str(uuid.uuid4())
PROBE_TIMEOUT = 0.6
CORE_UID = "64999"   # the core's own user; no name needed

# Namespace names of this run: another run may be going on beside it.
NAMES = {n: "lk%s%d" % (n[:2], os.getpid()) for n in ("far", "client", "container")}

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
SO_BINDTODEVICE = 25
IP_UNICAST_IF = 50


def log(*args):
    print("leak:", *args, flush=True)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    log("ok -", what)


def run(*cmd, check_rc=True, input=None):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=30, input=input)
    if check_rc and p.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stderr.strip()))
    return p


class netns:
    """Sockets made inside belong to the namespace; the thread comes back after."""

    def __init__(self, name):
        self.path = "/run/netns/" + NAMES[name]

    def __enter__(self):
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        self._enter(self.path)

    def __exit__(self, *exc):
        if libc.setns(self.home, CLONE_NEWNET) != 0:
            os.abort()  # a thread left in the wrong namespace would lie about everything after
        os.close(self.home)

    @staticmethod
    def _enter(path):
        fd = os.open(path, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + path)
        finally:
            os.close(fd)


def serve(ns, target, *args):
    """A daemon thread that lives in namespace ns."""
    def body():
        netns._enter("/run/netns/" + NAMES[ns])
        target(*args)
    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t


# ---- services ---------------------------------------------------------------------------------

def tcp_server(ns_ready, addr, port, reply):
    """Answers each connection with reply(peer, first data) and closes."""
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((addr, port))
    s.listen(64)
    ns_ready.release()
    while True:
        c, peer = s.accept()
        threading.Thread(target=answer, args=(c, peer, reply), daemon=True).start()


ACCEPTED = []  # the client's side of connections into the client, newest last


def answer(c, peer, reply):
    try:
        c.settimeout(300 if reply is echo else 5)
        if reply is echo:
            ACCEPTED.append(c)
        data = c.recv(256)
        c.sendall(reply(peer, data))
        if reply is echo:  # the inbound service: keeps the connection for more
            while True:
                data = c.recv(256)
                if not data:
                    break
                c.sendall(data)
    except OSError:
        pass
    finally:
        c.close()


def echo(peer, data):
    return data


def source(peer, data):
    return peer[0].encode()


def udp_server(ns_ready, addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    ns_ready.release()
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(peer[0].encode(), peer)


def resolver_stub(ns_ready, ifindex):
    """Like systemd-resolved: a stub on 127.0.0.53 asking the link's server from a socket of its own."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.53", 53))
    ns_ready.release()
    while True:
        data, peer = s.recvfrom(2048)
        up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        up.setsockopt(socket.IPPROTO_IP, IP_UNICAST_IF, struct.pack("!I", ifindex))
        up.settimeout(2)
        try:
            up.sendto(data, (FAR, 53))
            s.sendto(up.recvfrom(2048)[0], peer)
        except OSError:
            pass
        up.close()


# ---- probes -----------------------------------------------------------------------------------

def icmp_echo():
    body = struct.pack("!BBHHH", 8, 0, 0, os.getpid() & 0xFFFF, 1) + b"leak-probe"
    total = sum(struct.unpack("!%dH" % (len(body) // 2), body))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return body[:2] + struct.pack("!H", ~total & 0xFFFF) + body[4:]


def probe(kind, ns="client", bind=None):
    """One attempt of kind from namespace ns: what came back, or the error's name."""
    v6 = kind.endswith("6")
    family = socket.AF_INET6 if v6 else socket.AF_INET
    dst = FAR6 if v6 else FAR
    with netns(ns):
        if kind.startswith("icmp"):
            s = socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        elif kind.startswith(("udp", "dns-udp")):
            s = socket.socket(family, socket.SOCK_DGRAM)
        else:
            s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(PROBE_TIMEOUT)
    try:
        if bind:
            s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, bind.encode())
        if kind.startswith("icmp"):
            s.sendto(icmp_echo(), (dst, 0))
            s.recv(2048)
            return "answered"
        port = {"udp": UDP_PORT, "dns-udp": 53, "dns-tcp": 53, "dot": 853}.get(kind.rstrip("6"), TCP_PORT)
        if s.type == socket.SOCK_DGRAM:
            s.sendto(b"q", (dst, port))
        else:
            s.connect((dst, port))
            s.sendall(b"q")
        return s.recv(256).decode(errors="replace") or "closed"
    except OSError as e:
        return type(e).__name__
    finally:
        s.close()


# What each probe is and where it comes from; the table of the leak checks.
KINDS = ("tcp", "udp", "icmp", "dns-udp", "dns-tcp", "dot", "tcp6", "udp6")
PROBES = ([(k, "client", None) for k in KINDS] + [(k, "client", "vcl") for k in KINDS]
          + [(k, "container", None) for k in KINDS if not k.endswith("6")])


def name(p):
    kind, ns, bind = p
    return kind + (" bound to " + bind if bind else "") + (" from the container" if ns == "container" else "")


# ---- the engine -------------------------------------------------------------------------------

class Engine:
    def __init__(self, bin_dir, folder):
        self.bin = os.path.join(bin_dir, "corvane-engine")
        self.path = os.path.join(folder, "engine.sock")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(("nsenter", "--net=/run/netns/" + NAMES["client"], self.bin, "--system", "--socket", self.path,
                                      "--core-user", CORE_UID),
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
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)
        self.buf, self.events, self.next_id = b"", [], 1

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.sock.close()

    def stop_service(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=20)
        self.sock.close()
        return self.proc.returncode

    def _line(self, deadline):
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
                raise Failure("the engine closed its socket")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def call(self, method, args=None, timeout=20):
        rid, self.next_id = self.next_id, self.next_id + 1
        self.sock.sendall(json.dumps({"id": rid, "method": method, "args": args}).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while True:
            msg = self._line(deadline)
            if msg is None:
                raise Failure("no answer to " + method)
            if msg.get("id") == rid:
                if "error" in msg:
                    raise Failure("%s: %s" % (method, msg["error"]))
                return msg.get("result")
            if "method" in msg:
                self.events.append(msg["method"])

    def wait_event(self, event, timeout=15):
        deadline = time.monotonic() + timeout
        while event not in self.events:
            msg = self._line(deadline)
            if msg is None:
                raise Failure("no %s event (got %s)" % (event, self.events))
            if "method" in msg:
                self.events.append(msg["method"])
        self.events.remove(event)

    def connect(self, kill_switch, port=VPN_PORTS[0]):
        config = {
            "log": {"loglevel": "warning"},
            "inbounds": [{"tag": "socks", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
                          "settings": {"udp": True}}],
            "outbounds": [{"tag": "proxy", "protocol": "vless",
                           "settings": {"vnext": [{"address": FAR, "port": port,
                                                   "users": [{"id": UUID, "encryption": "none"}]}]},
                           "streamSettings": {"network": "tcp"}}]}
        self.events = [e for e in self.events if e != "vpn_connected"]
        self.call("start", {"config": json.dumps(config), "serverIp": FAR, "killSwitch": kill_switch})
        self.wait_event("vpn_connected")

    def core_pid(self):
        out = run("pgrep", "-P", str(self.proc.pid), check_rc=False).stdout.split()
        return int(out[0]) if out else None


# ---- the test ---------------------------------------------------------------------------------

class Test:
    def __init__(self, bin_dir):
        self.bin_dir = bin_dir
        self.tmp = tempfile.mkdtemp(prefix="corvane-leak-")
        self.procs = []
        self.made = []

    def ns(self, name, *cmd, **kw):
        return run("nsenter", "--net=/run/netns/" + NAMES[name], *cmd, **kw)

    def setup(self):
        for n in ("far", "client", "container"):
            run("ip", "netns", "add", NAMES[n])
            self.made.append(NAMES[n])
            self.ns(n, "ip", "link", "set", "lo", "up")
        c = NAMES["client"]
        run("ip", "-n", c, "link", "add", "vcl", "type", "veth", "peer", "name", "vfar", "netns", NAMES["far"])
        run("ip", "-n", c, "link", "add", "vgw", "type", "veth", "peer", "name", "vct", "netns", NAMES["container"])
        for n, dev, a4, a6 in (("far", "vfar", FAR + "/24", FAR6 + "/64"), ("client", "vcl", CLIENT + "/24", CLIENT6 + "/64")):
            self.ns(n, "ip", "addr", "add", a4, "dev", dev)
            self.ns(n, "ip", "-6", "addr", "add", a6, "dev", dev, "nodad")
            self.ns(n, "ip", "link", "set", dev, "up")
        self.ns("client", "ip", "addr", "add", GATEWAY + "/24", "dev", "vgw")
        self.ns("client", "ip", "link", "set", "vgw", "up")
        self.ns("container", "ip", "addr", "add", CONTAINER + "/24", "dev", "vct")
        self.ns("container", "ip", "link", "set", "vct", "up")
        self.ns("container", "ip", "route", "add", "default", "via", GATEWAY)
        # The far side is the client's only way out, as a router would be.
        self.ns("client", "ip", "route", "add", "default", "via", FAR)
        self.ns("client", "ip", "-6", "route", "add", "default", "via", FAR6)
        self.ns("client", "sysctl", "-qw", "net.ipv4.ip_forward=1")
        # Everything that arrives from the client's side but the tunnel, the
        # inbound service's answers and neighbour discovery.
        self.ns("far", "nft", "-f", "-", input=(
            "table inet watch {\n  counter leak {}\n  counter tunnel {}\n"
            "  chain pre {\n    type filter hook prerouting priority -400; policy accept;\n"
            "    iifname != \"vfar\" return\n"
            "    ip saddr %s tcp dport { %d, %d } counter name \"tunnel\" return\n"
            "    ip saddr %s tcp sport %d return\n"
            "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, mld2-listener-report } return\n"
            "    counter name \"leak\"\n  }\n}\n") % (CLIENT, VPN_PORTS[0], VPN_PORTS[1], CLIENT, ECHO_PORT))

        ready = threading.Semaphore(0)
        services = [("far", tcp_server, FAR, TCP_PORT, source), ("far", tcp_server, "::", TCP_PORT, source),
                    ("far", tcp_server, FAR, 53, source), ("far", tcp_server, FAR, 853, source),
                    ("far", udp_server, FAR, UDP_PORT), ("far", udp_server, FAR, 53),
                    ("client", tcp_server, "0.0.0.0", ECHO_PORT, echo)]
        for ns, fn, *args in services:
            serve(ns, fn, ready, *args)
        with netns("client"):
            ifindex = socket.if_nametoindex("vcl")
        serve("client", resolver_stub, ready, ifindex)
        for _ in range(len(services) + 1):
            if not ready.acquire(timeout=5):
                raise Failure("a service did not start")

        server = {"log": {"loglevel": "warning"},
                  "inbounds": [{"listen": FAR, "port": p, "protocol": "vless",
                                "settings": {"clients": [{"id": UUID}], "decryption": "none"},
                                "streamSettings": {"network": "tcp"}} for p in VPN_PORTS],
                  "outbounds": [{"protocol": "freedom"}]}
        path = os.path.join(self.tmp, "server.json")
        with open(path, "w") as f:
            json.dump(server, f)
        v2 = subprocess.Popen(("nsenter", "--net=/run/netns/" + NAMES["far"], shutil.which("v2ray"), "-config", path),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(v2)
        deadline = time.monotonic() + 10
        while "%s:%d" % (FAR, VPN_PORTS[1]) not in self.ns("far", "ss", "-Htln").stdout:
            if time.monotonic() > deadline:
                raise Failure("the VPN server did not start")
            time.sleep(0.05)

        # A connection into the client from before anything tracked
        # connections there: the rules meet it in the middle.
        self.untracked = self.inbound_connection()
        deadline = time.monotonic() + 5
        while not ACCEPTED and time.monotonic() < deadline:
            time.sleep(0.01)
        self.untracked_server = ACCEPTED[-1]
        self.ns("client", "nft", "-f", "-", input=(
            "table ip containers {\n  chain post {\n    type nat hook postrouting priority srcnat;\n"
            "    ip saddr 10.231.0.0/24 oifname \"vcl\" masquerade\n  }\n}\n"))
        self.baseline = self.snapshot()
        self.engine = Engine(self.bin_dir, os.path.join(self.tmp, "run"))
        self.engine.start()

    def snapshot(self):
        routes = [line for cmd in (("ip", "route", "show", "table", "all"), ("ip", "-6", "route", "show", "table", "all"))
                  for line in self.ns("client", *cmd).stdout.splitlines() if "proto kernel" not in line]
        return (self.ns("client", "nft", "list", "ruleset").stdout, self.ns("client", "ip", "rule").stdout,
                self.ns("client", "ip", "-6", "rule").stdout, sorted(routes))

    def counter(self, which="leak"):
        out = self.ns("far", "nft", "-j", "list", "counter", "inet", "watch", which).stdout
        return next(i["counter"]["packets"] for i in json.loads(out)["nftables"] if "counter" in i)

    def leaks(self, p):
        self.ns("far", "nft", "reset", "counter", "inet", "watch", "leak")
        result = probe(p[0], p[1], p[2])
        time.sleep(0.05)  # what is on the wire has arrived by now
        return self.counter(), result

    def no_leaks(self, state):
        seen = {name(p): self.leaks(p) for p in PROBES}
        bad = {k: v for k, v in seen.items() if v[0]}
        check(not bad, "%s: no probe reaches the far side in the clear %s" % (state, bad or ""))

    def all_seen(self, state):
        seen = {name(p): self.leaks(p) for p in PROBES}
        missed = [k for k, v in seen.items() if not v[0]]
        check(not missed, "%s: the far side counts every probe in the clear %s" % (state, missed or ""))

    def tunnel_works(self, state):
        # Through the tunnel the far side sees the VPN server's own address.
        got = {k: probe(k) for k in ("tcp", "udp", "dns-udp", "dns-tcp")}
        got["stub"] = self.stub_query()
        got["container tcp"] = probe("tcp", "container")
        got["container udp"] = probe("udp", "container")
        check(all(v == FAR for v in got.values()), "%s: TCP, UDP and DNS go through the tunnel %s" % (state, got))

    def stub_query(self):
        with netns("client"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(3)
        try:
            s.sendto(b"q", ("127.0.0.53", 53))
            return s.recv(256).decode()
        except OSError as e:
            return type(e).__name__
        finally:
            s.close()

    def inbound_connection(self):
        with netns("far"):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(3)
        s.connect((CLIENT, ECHO_PORT))
        return s

    @staticmethod
    def echoes(s, text):
        try:
            s.sendall(text)
            return s.recv(256) == text
        except OSError:
            return False

    # ---- states ---------------------------------------------------------------------------

    def run(self):
        self.all_seen("no tunnel (positive control)")
        check(probe("tcp") == CLIENT and probe("tcp", "container") == CLIENT,
              "no tunnel: the far side sees the client's own address")
        before = self.inbound_connection()
        check(self.echoes(before, b"one"), "a connection into the client echoes before the tunnel")

        for kill_switch in (False, True):
            state = "connected, kill switch %s" % ("on" if kill_switch else "off")
            self.engine.connect(kill_switch)
            if not kill_switch:
                # Its first packet since the rules came is the server's own.
                self.untracked_server.sendall(b"hello")
                self.untracked.settimeout(3)
                try:
                    got = self.untracked.recv(64)
                except OSError:
                    got = b""
                check(got == b"hello" and self.echoes(self.untracked, b"then"),
                      "%s: a connection into the client that nothing tracked keeps working" % state)
            self.tunnel_works(state)
            check(self.echoes(before, b"again"), "%s: the connection opened before start still echoes" % state)
            fresh = self.inbound_connection()
            check(self.echoes(fresh, b"new"), "%s: a new connection into the client is answered" % state)
            fresh.close()
            self.no_leaks(state)
        self.engine.call("stop")
        check(self.snapshot() == self.baseline, "after stop the ruleset, rules and routes are as before")

        self.server_changes()

        self.engine.connect(True)
        os.kill(self.engine.core_pid(), signal.SIGKILL)
        self.engine.wait_event("vpn_error")
        check(self.engine.call("status") == "blocked", "core killed: the engine says blocked")
        self.no_leaks("core killed, kill switch on")
        check(self.echoes(before, b"blocked"), "core killed: the connection into the client still echoes")

        self.engine.connect(True)
        self.engine.kill()
        self.no_leaks("engine killed, kill switch on")
        self.engine.start()
        check(self.engine.call("status") == "blocked", "a restarted engine finds the kill switch")
        self.no_leaks("engine restarted, kill switch on")

        # A restart by the service manager keeps the block; a stop lifts it.
        self.engine.connect(True)
        self.engine.stop_service(signal.SIGUSR1)
        self.engine.start()
        check(self.engine.call("status") == "blocked", "after a restart (SIGUSR1) the kill switch still blocks")
        self.no_leaks("restarted by the service manager, kill switch on")
        self.engine.connect(True)
        rc = self.engine.stop_service(signal.SIGTERM)
        check(rc == 0 and self.snapshot() == self.baseline, "a deliberate stop (SIGTERM) lifts everything")
        self.all_seen("after stop")

        self.engine.start()
        self.engine.connect(True)
        self.engine.kill()
        self.ns("client", self.engine.bin, "--release")
        check(self.snapshot() == self.baseline, "--release lifts a block with no engine running")

        # An engine that finds a block but cannot open its socket lifts the
        # block and exits with a status the service manager retries.
        self.engine.start()
        self.engine.connect(True)
        self.engine.kill()
        os.unlink(self.engine.path)
        open(self.engine.path, "w").close()  # not a socket: the engine will not remove it
        rc = self.ns("client", self.engine.bin, "--system", "--socket", self.engine.path, "--core-user", CORE_UID,
                     check_rc=False).returncode
        check(rc == 4 and self.snapshot() == self.baseline,
              "an engine that cannot listen lifts the block it found and exits with 4 (%d)" % rc)
        os.unlink(self.engine.path)
        self.engine.start()

    def server_changes(self):
        """Three "start"s over the running tunnel while a prober sends 100 packets a second."""
        self.engine.connect(False)
        self.ns("far", "nft", "reset", "counter", "inet", "watch", "leak")
        stop = threading.Event()
        answered = []

        def prober():
            # A new UDP flow and a new TCP connection every 10 ms; answers
            # are collected from the sockets a few rounds later.
            netns._enter("/run/netns/" + NAMES["client"])
            pending, due = [], time.monotonic()
            for _ in range(3000):  # 30 s at most
                if stop.is_set():
                    break
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                for s in (u, t):
                    s.setblocking(False)
                u.sendto(b"p", (FAR, UDP_PORT))
                t.connect_ex((FAR, TCP_PORT))
                pending += [u, t]
                while len(pending) > 40:
                    s = pending.pop(0)
                    try:
                        if s.type == socket.SOCK_DGRAM:
                            answered.append(s.recv(64))
                    except OSError:
                        pass
                    s.close()
                due += 0.01
                time.sleep(max(0.0, due - time.monotonic()))
            for s in pending:
                s.close()

        t = threading.Thread(target=prober, daemon=True)
        t.start()
        time.sleep(0.2)
        for port in (VPN_PORTS[1], VPN_PORTS[0], VPN_PORTS[1]):
            self.engine.connect(False, port)
        time.sleep(0.2)
        stop.set()
        t.join()
        check(answered, "the prober was answered through the tunnel (%d answers)" % len(answered))
        check(self.counter() == 0, "three server changes under a 100 Hz prober: nothing in the clear")
        self.engine.call("stop")

    def main(self):
        try:
            self.setup()
            self.run()
            self.engine.call("stop")
            log("all passed")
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
            for n in self.made:
                subprocess.run(("ip", "netns", "del", n), capture_output=True)
            shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        log("skipped: needs root for network namespaces")
        return SKIP
    for tool in ("ip", "nft", "nsenter", "v2ray", "pgrep", "ss"):
        if not shutil.which(tool):
            log("skipped: %s is not installed" % tool)
            return SKIP
    return Test(sys.argv[1]).main()


if __name__ == "__main__":
    sys.exit(main())
