#!/usr/bin/env python3
"""Drives the demo client through its automation port: screenshots of the
sign-in screen, then a sign-in with the demo account's one-time code and a
screenshot of the home screen."""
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
if cmd(cmd="wait", location="/", timeout=20000)["ok"]:
    time.sleep(1.0)
    cmd(cmd="screenshot", path=f"{shots}/home.png")
    print("demo: signed in as", email)
else:
    cmd(cmd="screenshot", path=f"{shots}/after-sign-in.png")
    print("demo: sign-in did not reach the home screen")
