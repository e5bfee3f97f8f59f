#!/usr/bin/env python3
"""What full-tunnel capture costs, against the same core's SOCKS inbound in
the same run: the time from "start" to the first byte through the tunnel, and
bulk throughput. Runs in the network namespaces of the system engine's
end-to-end test (root only).

Usage: sudo bench/capture_bench.py [--runs N] [--mib M] [BIN_DIR]
"""

import argparse
import importlib.util
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
loader_spec = importlib.util.spec_from_file_location("netns", os.path.join(HERE, "..", "tests", "e2e", "system_tunnel_e2e.py"))
netns = importlib.util.module_from_spec(loader_spec)
loader_spec.loader.exec_module(netns)


def curl(test, url, *extra, timeout="30"):
    p = test.w.ns(test.w.client, "curl", "-sS", "--noproxy", "*", "--max-time", timeout, "-o", "/dev/null",
                  "-w", "%{http_code} %{speed_download}", *extra, url, check_rc=False)
    code, _, speed = p.stdout.partition(" ")
    return code == "200", float(speed or 0)


def first_byte(test, socks, runs):
    """Milliseconds from "start" until a request through the tunnel answered."""
    url = "http://%s:%d/first" % (netns.SERVER_ADDR, netns.TARGET_PORT)
    extra = ("--socks5-hostname", "127.0.0.1:%d" % socks) if socks else ()
    out = []
    for _ in range(runs):
        args = test.dev.start_args(False)
        t = time.monotonic()
        test.engine.call("start", args)
        while True:
            ok, _ = curl(test, url, *extra, "--connect-timeout", "1", timeout="2")
            if ok:
                break
            if time.monotonic() - t > 15:
                raise netns.Failure("no first byte within 15 s")
        out.append((time.monotonic() - t) * 1000)
        test.engine.call("stop")
    return out


def throughput(test, socks, mib, runs):
    url = "http://%s:%d/bulk/%d" % (netns.SERVER_ADDR, netns.TARGET_PORT, mib << 20)
    extra = ("--socks5-hostname", "127.0.0.1:%d" % socks) if socks else ()
    out = []
    for _ in range(runs):
        ok, speed = curl(test, url, *extra, timeout="120")
        if not ok:
            raise netns.Failure("bulk transfer failed")
        out.append(speed / (1 << 20))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(HERE, "..", "build", "bin"))
    a = parser.parse_args()
    if os.geteuid() != 0:
        print("capture_bench: needs root (network namespaces)")
        return 2
    test = netns.Test(os.path.abspath(a.bin_dir))
    try:
        test.setup()
        socks = 10808  # the devserver's default local SOCKS inbound
        fb_socks = first_byte(test, socks, a.runs)
        fb_capture = first_byte(test, None, a.runs)
        test.engine.call("start", test.dev.start_args(False))
        test.engine.wait_event("vpn_connected")
        tp_socks = throughput(test, socks, a.mib, a.runs)
        tp_capture = throughput(test, None, a.mib, a.runs)
        test.engine.call("stop")
    except netns.Failure as e:
        print("capture_bench: failed -", e)
        return 1
    finally:
        test.w.down()

    med = statistics.median
    print("runs %d, bulk %d MiB (medians)" % (a.runs, a.mib))
    print("%-28s %10s %10s %8s" % ("", "SOCKS", "capture", "ratio"))
    print("%-28s %10.0f %10.0f %8.2f" % ("start to first byte, ms", med(fb_socks), med(fb_capture),
                                          med(fb_capture) / med(fb_socks)))
    print("%-28s %10.1f %10.1f %8.2f" % ("bulk throughput, MiB/s", med(tp_socks), med(tp_capture),
                                          med(tp_capture) / med(tp_socks)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
