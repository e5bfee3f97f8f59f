#!/usr/bin/env python3
"""How soon an application started after connecting is excluded: the time
from its scope's creation to the first packet of a process in it that leaves
around the tunnel. Runs in the namespaces and cgroup folder of the exclusion
end-to-end test (root only).

Per trial: a process waits on a pipe; the scope is made (t0); the engine,
run with its scope timing on, logs when inotify woke it (on the monotonic
clock), how long it read the folder and how long libnftables took to load the
sets: "rule in force" is t0 to the end of that load, and the bench checks
with one listing of the set that the scope is in it. The process then joins
the scope and sends UDP datagrams on new sockets until one is answered from
the client's own address: "first datagram around", which also holds the
process's move into the cgroup (a write to cgroup.procs waits for an RCU
grace period, 10-20 ms here), so it is the upper figure. Then the process
exits and the scope goes.

Usage: sudo bench/exclusion_bench.py [--trials N] [BIN_DIR]
"""

import argparse
import ctypes
import os
import re
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import exclusion_e2e as world  # noqa: E402  (the test's namespaces and scopes)


class Nft:
    """libnftables in the client's namespace, as the engine uses it."""

    def __init__(self):
        self.lib = ctypes.CDLL("libnftables.so.1")
        self.lib.nft_ctx_new.restype = ctypes.c_void_p
        self.lib.nft_ctx_buffer_output.argtypes = [ctypes.c_void_p]
        self.lib.nft_ctx_buffer_error.argtypes = [ctypes.c_void_p]
        self.lib.nft_run_cmd_from_buffer.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.lib.nft_ctx_get_output_buffer.restype = ctypes.c_char_p
        self.lib.nft_ctx_get_output_buffer.argtypes = [ctypes.c_void_p]
        with world.netns("client"):
            self.ctx = self.lib.nft_ctx_new(0)
        self.lib.nft_ctx_buffer_output(self.ctx)
        self.lib.nft_ctx_buffer_error(self.ctx)

    def excluded(self):
        self.lib.nft_run_cmd_from_buffer(self.ctx, b"list set inet corvane excluded")
        return (self.lib.nft_ctx_get_output_buffer(self.ctx) or b"").decode()


def trial(test, nft, i):
    scope = os.path.join(test.slice(), "app-gnome-firefox-%d.scope" % (5000 + i))
    r, w = os.pipe()
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # nothing but system calls here: the parent has threads
        os.close(w)
        world.netns._enter("/run/netns/" + world.NAMES["client"])
        os.read(r, 1)
        with open(os.path.join(scope, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
        result, tries, end = -1.0, 0, time.monotonic() + 3
        while time.monotonic() < end:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(0.05)
            sent = time.monotonic()
            tries += 1
            try:
                s.sendto(b"t", (world.FAR, world.UDP_PORT))
                if s.recv(64).decode() == world.CLIENT:
                    result = sent
                    break
            except OSError:
                pass
            finally:
                s.close()
        os.write(done_w, ("%.9f %d" % (result, tries)).encode())
        os._exit(0)
    os.close(r)
    name = os.path.basename(scope)
    t0_ns = time.monotonic_ns()
    t0 = t0_ns / 1e9
    os.mkdir(scope)
    # The engine says when it woke and how long it read and loaded; waiting
    # on its line rather than asking nft over and over leaves it the cores.
    timing = None
    while time.monotonic() - t0 < 2 and timing is None:
        timing = engine_timing(test.engine, t0_ns)
        if timing is None:
            time.sleep(0.001)
    if timing is not None and name not in nft.excluded():
        timing = None  # said loaded, yet not in the set: counts as never
    os.write(w, b"x")
    sent, tries = os.read(done_r, 64).decode().split()
    os.waitpid(pid, 0)
    for fd in (w, done_r, done_w):
        os.close(fd)
    for _ in range(100):
        try:
            os.rmdir(scope)
            break
        except OSError:
            time.sleep(0.01)
    return (float(sent) - t0) * 1000 if float(sent) > 0 else None, int(tries), timing


TIMING = re.compile(r"woke at (\d+) ns, read in (\d+) us, loaded in (\d+) us")


def engine_timing(engine, t0_ns):
    """(wake-up, read, load, in force) in ms for the first load after t0."""
    for line in list(engine.lines):
        m = TIMING.search(line)
        if m and int(m.group(1)) >= t0_ns:
            woke = (int(m.group(1)) - t0_ns) / 1e6
            read, load = int(m.group(2)) / 1000, int(m.group(3)) / 1000
            return woke, read, load, woke + read + load
    return None


def row(label, values):
    v = sorted(values)
    print("%-40s median %7.2f ms, worst %7.2f ms, best %7.2f ms (n=%d)" % (
        label, statistics.median(v), v[-1], v[0], len(v)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=50)
    ap.add_argument("bin_dir", nargs="?", default=os.path.join(HERE, "..", "build", "bin"))
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("needs root")
        return 77
    # The engine's own timing of each load, on its output.
    os.environ["QT_LOGGING_RULES"] = "corvane.engine.scopes.debug=true"
    test = world.Test(os.path.abspath(a.bin_dir), world.cgroup2_mount())
    try:
        test.setup()
        test.engine.connect(False, ["firefox"])
        nft = Nft()
        rows = [trial(test, nft, i) for i in range(a.trials)]
        timings = [r[2] for r in rows if r[2] is not None]
        print("load average %.2f; scopes never loaded: %d" % (os.getloadavg()[0], len(rows) - len(timings)))
        row("scope made -> rule in force", [t[3] for t in timings])
        row("  scope made -> engine woke", [t[0] for t in timings])
        row("  engine read the folder", [t[1] for t in timings])
        row("  engine loaded the sets", [t[2] for t in timings])
        ms = [r[0] for r in rows if r[0] is not None]
        missed = sum(1 for r in rows if r[0] is None)
        row("scope made -> first datagram around", ms)
        print("never excluded: %d" % missed)
        through = [r[1] - 1 for r in rows if r[0] is not None]
        print("datagrams tunnelled before the exclusion held: median %d, most %d" % (
            statistics.median(through), max(through)))
        test.engine.call("stop")
        return 0
    finally:
        if getattr(test, "engine", None) and test.engine.proc:
            test.procs.append(test.engine.proc)
        for p in reversed(test.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        test.remove_cgroups()
        for n in test.made:
            world.subprocess.run(("ip", "netns", "del", n), capture_output=True)
        world.shutil.rmtree(test.tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
