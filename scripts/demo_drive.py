#!/usr/bin/env python3
"""Drives the demo client through its automation port: screenshots of the
sign-in screen, a sign-in with the demo account's one-time code, the home
screen before, while and after connecting, and the server list."""
import json
import os
import socket
import sys
import time
import urllib.request

port = int(sys.argv[1])
base = os.environ["CORVANE_DEMO_BASE"]
email = os.environ["CORVANE_DEMO_EMAIL"]
shots = os.environ["CORVANE_DEMO_SHOTS"]

sock = socket.create_connection(("127.0.0.1", port), timeout=60)
reader = sock.makefile("r", encoding="utf-8")


def cmd(**kw):
    sock.sendall((json.dumps(kw) + "\n").encode())
    return json.loads(reader.readline())


def latest_code():
    with urllib.request.urlopen(f"{base}/dev/outbox?email={email}", timeout=5) as r:
        data = json.load(r)["data"]
    return data[0]["code"] if data else None


if not cmd(cmd="wait", location="/login", timeout=20000)["ok"]:
    print("demo: the client did not reach the sign-in screen")
    cmd(cmd="screenshot", path=f"{shots}/start.png")
    sys.exit(1)
time.sleep(0.5)
cmd(cmd="screenshot", path=f"{shots}/sign-in.png")

if not cmd(cmd="type", name="emailField", text=email)["ok"]:
    print("demo: this build has no e-mail sign-in yet; only the sign-in screenshot is saved")
    sys.exit(0)
cmd(cmd="key", key="Enter")
for _ in range(50):
    code = latest_code()
    if code:
        break
    time.sleep(0.2)
if not code:
    print("demo: no code arrived in the outbox")
    sys.exit(1)
cmd(cmd="type", name="codeField", text=code)
cmd(cmd="key", key="Enter")
if not cmd(cmd="wait", location="/", timeout=20000)["ok"]:
    cmd(cmd="screenshot", path=f"{shots}/after-sign-in.png")
    print("demo: sign-in did not reach the home screen")
    sys.exit(1)
print("demo: signed in as", email)
time.sleep(1.0)
cmd(cmd="screenshot", path=f"{shots}/home.png")

# The big button: connecting, then connected.
cmd(cmd="click", name="connectButton")
time.sleep(0.15)
cmd(cmd="screenshot", path=f"{shots}/home-connecting.png")
if cmd(cmd="wait", text="CONNECTED", timeout=30000)["ok"]:
    time.sleep(1.0)
    cmd(cmd="screenshot", path=f"{shots}/home-connected.png")
    print("demo: connected to", cmd(cmd="state")["value"]["vpn"]["server"])
else:
    cmd(cmd="screenshot", path=f"{shots}/home-not-connected.png")
    print("demo: the tunnel did not come up")

# The server list, then back home.
if cmd(cmd="click", text="Локации")["ok"] and cmd(cmd="wait", location="/locations", timeout=5000)["ok"]:
    time.sleep(2.0)
    cmd(cmd="screenshot", path=f"{shots}/locations.png")
    cmd(cmd="click", text="VPN")
    cmd(cmd="wait", location="/", timeout=5000)
cmd(cmd="wait", text="CONNECTED", timeout=5000)
time.sleep(0.3)
cmd(cmd="click", name="connectButton")
if cmd(cmd="wait", text="DISCONNECTED", timeout=15000)["ok"]:
    time.sleep(1.0)
    cmd(cmd="screenshot", path=f"{shots}/home-disconnected.png")
