#!/usr/bin/env python3
"""What a screen reader gets from the client, read over the real AT-SPI bus.

A session of its own: a private session D-Bus with an unlocked keyring, the
accessibility bus (at-spi2-core's bus launcher), Xvfb, the development
service, the tunnel engine and the client with accessibility on. The tree is
read with pyatspi as a screen reader reads it; the automation port types and
navigates where a screen reader user would type. Checks:

- on every route and in each dialog, every showing control has a name;
- the tab bar is a page tab list of four named page tabs, the current one
  selected and no other, each pressable through its press action;
- a dialog or sheet is a dialog named with its title and described with its
  first line, and while it is open the page under it is not in the tree;
- a change of the connection status, a home banner, the sign-in error and a
  settings notice each fire the event a screen reader reads out: a
  notification that shows (object:state-changed:showing) named with the text.

Exits 77 (skipped) when Xvfb, D-Bus, the keyring, the accessibility bus or
pyatspi is missing. Usage: a11y_e2e.py BIN_DIR
"""

import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
TABS = ["VPN", "Локации", "Устройства", "Настройки"]
TAB_ROUTES = ["/", "/locations", "/devices", "/settings"]
# Roles a user acts on, which must carry a name.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "page tab", "link",
                 "text", "entry", "password text", "combo box", "spin button", "slider", "menu item",
                 "list item", "notification"}

# pyatspi is Debian's, for Debian's interpreter: another python3 first on
# PATH (pyenv, a virtual environment) goes back to it. It is imported once
# the session bus is up, since it finds the accessibility bus through it.
try:
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import GLib
    if importlib.util.find_spec("pyatspi") is None:
        raise ImportError("pyatspi")
except (ImportError, ValueError):
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") \
            and not os.environ.get("CORVANE_A11Y_REEXEC"):
        os.environ["CORVANE_A11Y_REEXEC"] = "1"
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("SKIP: pyatspi (python3-pyatspi) is missing")
    sys.exit(SKIP)
pyatspi = None


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Session:
    """The processes of this run, each in a process group of its own, ended at the close."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-a11y-")
        self.procs = []
        self.env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
            self.env.pop(k, None)
        # The keyring's files, dconf's database (the engine points the desktop's
        # proxy at its tunnel) and the engine's record of the old proxy stay in
        # this run's folder, away from tests running beside it.
        for name, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                          ("XDG_CACHE_HOME", "cache")):
            self.env[name] = self.path(sub)
            os.makedirs(self.env[name])
        # dconf's change marks and the accessibility bus's socket as well.
        self.env["XDG_RUNTIME_DIR"] = self.path("runtime")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)

    def path(self, name):
        return os.path.join(self.dir, name)

    def spawn(self, args, env=None, log=None, **kw):
        out = open(self.path(log), "w") if log else subprocess.DEVNULL
        p = subprocess.Popen(args, env=env or self.env, stdout=kw.pop("stdout", out), stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        if log:
            out.close()
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def wait_line(self, proc, log, marker, timeout=20):
        """The first line of `proc`'s output (in `log`) holding `marker`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(self.path(log), encoding="utf-8", errors="replace") as f:
                for line in f:
                    if marker in line:
                        return line.strip()
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        raise Failure("no %r from %s" % (marker, proc.args[0]))

    def start_desktop(self):
        # A private session bus, with the keyring the client keeps its session in.
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                         text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        check(self.env["DBUS_SESSION_BUS_ADDRESS"], "the session bus did not start")
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="\n",
                                 env=self.env, capture_output=True, text=True, timeout=20)
        check(keyring.returncode == 0, "the keyring did not start: " + keyring.stderr)
        for line in keyring.stdout.splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                self.env[k] = v
        # The accessibility bus beside it, as a desktop session has it.
        self.spawn([BUS_LAUNCHER, "--launch-immediately"], log="bus-launcher.log")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.env["DBUS_SESSION_BUS_ADDRESS"]
        # A display of our own: Xvfb picks a free number and says which.
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                   pass_fds=(w,), log="xvfb.log")
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        check(number.isdigit(), "Xvfb did not start")
        self.env["DISPLAY"] = ":" + number

    def start_client(self, bin_dir):
        self.bin_dir = bin_dir
        self.device = "a11y-test-device-%d" % os.getpid()
        dev = self.spawn([os.path.join(bin_dir, "corvane-devserver"), "--port", "0", "--memory",
                          "--socks-port", str(free_port()), "--http-port", str(free_port())], log="devserver.log")
        line = self.wait_line(dev, "devserver.log", "listening on")
        self.dev = line.split("listening on", 1)[1].split()[0]
        runtime = self.path("engine-runtime")
        os.makedirs(runtime, mode=0o700)
        socket_path = os.path.join(runtime, "engine.sock")
        engine_env = dict(self.env, CORVANE_ENGINE_SOCKET=socket_path)
        engine = self.spawn([os.path.join(bin_dir, "corvane-engine")], env=engine_env, log="engine.log")
        self.wait_line(engine, "engine.log", "listening on")

        home = self.path("client")
        for sub in ("config", "runtime", "state"):
            os.makedirs(os.path.join(home, sub), mode=0o700)
        self.client_env = client_env = dict(self.env,
                          QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                          XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
                          XDG_STATE_HOME=os.path.join(home, "state"),
                          CORVANE_API_BASE=self.dev + "/api", CORVANE_WEB_BASE=self.dev,
                          CORVANE_PROBE_HOST="localhost:%s" % self.dev.rsplit(":", 1)[1],
                          CORVANE_ENGINE_SOCKET=socket_path,
                          CORVANE_KEYRING_SERVICE="corvane-a11y-%d" % os.getpid())
        self.client = self.spawn([os.path.join(bin_dir, "corvane"), "--automation", "0",
                                  "-qwindowgeometry", "460x760"], env=client_env, log="client.log")
        line = self.wait_line(self.client, "client.log", "automation on 127.0.0.1:")
        self.automation = Automation(int(line.rsplit(":", 1)[1]))

    def cli(self, *args):
        """`corvane ARGS` as the desktop runs it beside the client (an app link, say)."""
        r = subprocess.run([os.path.join(self.bin_dir, "corvane")] + list(args), env=self.client_env,
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "corvane %s: %s" % (" ".join(args), r.stderr.strip()))

    def request(self, method, path, body=None):
        """The development service, asked as a device of its own."""
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.dev + path, data=data, method=method,
                                     headers={"Content-Type": "application/json", "X-Device-Id": self.device})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"{}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Automation:
    """The client's automation port: one JSON command per line."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.file = self.sock.makefile("rwb")

    def send(self, **command):
        self.file.write((json.dumps(command) + "\n").encode())
        self.file.flush()
        reply = json.loads(self.file.readline())
        return reply

    def must(self, **command):
        reply = self.send(**command)
        check(reply.get("ok"), "automation %s: %s" % (command, reply.get("error")))
        return reply.get("value")


# ---- the tree as a screen reader reads it ---------------------------------------------------------

def pump(seconds=0.0):
    """Lets AT-SPI events in for `seconds` (at least one pass)."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while ctx.pending():
            ctx.iteration(False)
        if time.monotonic() >= end:
            return
        ctx.iteration(False)
        time.sleep(0.01)


def wait_for(what, probe, timeout=15):
    end = time.monotonic() + timeout
    while True:
        pump()
        try:
            value = probe()
        except GLib.Error:  # an object went away while it was read: read again
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        pump(0.05)


def state(obj, name):
    return obj.getState().contains(getattr(pyatspi, "STATE_" + name))


def showing(obj):
    return state(obj, "SHOWING") and state(obj, "VISIBLE")


def nodes(root, only_showing=True):
    """The tree under `root`, depth first; a node that is not showing hides nothing below it."""
    out = []

    def walk(obj):
        for child in obj:
            if child is None:
                continue
            try:
                shown = showing(child)
            except GLib.Error:  # gone meanwhile
                continue
            if not only_showing or shown:
                out.append(child)
            walk(child)
    walk(root)
    return out


def describe(obj):
    return "%s %r" % (obj.getRoleName(), obj.name)


def press(obj):
    action = obj.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "Press":
            check(action.doAction(i), "the press action of " + describe(obj))
            return
    raise Failure("no press action on " + describe(obj))


class Client:
    """The client as a screen reader sees it, with the events it heard since it started."""

    def __init__(self, session):
        self.session = session
        self.events = []
        # Listening before the client starts, as a screen reader does: the
        # client learns at its start which events anyone wants.
        pyatspi.Registry.registerEventListener(self._event, "object:state-changed", "object:property-change")

    def start(self, bin_dir):
        self.session.start_client(bin_dir)
        self.auto = self.session.automation
        pid = self.session.client.pid
        self.app = wait_for("the client on the accessibility bus", lambda: next(
            (a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.get_process_id() == pid), None), 30)

    def _event(self, event):
        try:
            self.events.append((event.type, event.source.getRoleName(), event.source.name, event.detail1))
        except Exception:  # the source is gone already
            pass

    def window(self):
        return wait_for("the window", lambda: next((w for w in self.app if w is not None and showing(w)), None))

    def tree(self):
        return nodes(self.window())

    def find(self, role, name=None, among=None):
        for obj in among if among is not None else self.tree():
            if obj.getRoleName() == role and (name is None or obj.name == name):
                return obj
        return None

    def wait_node(self, role, name=None, timeout=15):
        return wait_for("%s %r" % (role, name), lambda: self.find(role, name), timeout)

    def heard(self, text, after):
        """Whether a notification named with `text` (or starting with it) showed since event `after`."""
        return any(e[0] == "object:state-changed:showing" and e[1] == "notification" and e[3] == 1
                   and e[2].startswith(text) for e in self.events[after:])

    def wait_heard(self, text, after, timeout=30):
        try:
            wait_for("a notification %r" % text, lambda: self.heard(text, after), timeout)
        except Failure as failure:
            heard = [e[2] for e in self.events[after:] if e[1] == "notification" and e[3] == 1]
            try:
                vpn = self.auto.send(cmd="state").get("value", {}).get("vpn")
            except (OSError, ValueError) as e:
                vpn = "unknown (%s)" % e
            raise Failure("%s; heard since: %r; the client's connection: %s" % (failure, heard, vpn))


# ---- the checks -----------------------------------------------------------------------------------

def unnamed(where, objs, faults):
    for obj in objs:
        if obj.getRoleName() in CONTROL_ROLES and not obj.name.strip():
            faults.append("%s: an unnamed %s" % (where, obj.getRoleName()))


def check_tab_list(client, route, faults):
    lists = [o for o in client.tree() if o.getRoleName() == "page tab list"]
    if len(lists) != 1:
        faults.append("%s: %d page tab lists showing" % (route, len(lists)))
        return None
    tabs = [o for o in lists[0] if o is not None]
    names = [t.name for t in tabs]
    if names != TABS or any(t.getRoleName() != "page tab" for t in tabs):
        faults.append("%s: the tab list holds %s" % (route, [describe(t) for t in tabs]))
        return None
    selected = [t.name for t in tabs if state(t, "SELECTED")]
    expected = TABS[TAB_ROUTES.index(route)] if route in TAB_ROUTES else "VPN"
    if selected != [expected]:
        faults.append("%s: selected tabs %s, expected [%r]" % (route, selected, expected))
    return tabs


def check_dialog(client, where, name, description, faults):
    """An open dialog: its name and description, and nothing of the page beside it."""
    dialog = wait_for("the dialog of " + where,
                      lambda: next((o for o in client.tree() if o.getRoleName() == "dialog"), None))
    if dialog.name != name:
        faults.append("%s: the dialog is named %r, expected %r" % (where, dialog.name, name))
    if description is not None and dialog.description != description:
        faults.append("%s: the dialog is described %r, expected %r" % (where, dialog.description, description))
    inside = nodes(dialog)
    unnamed(where, inside, faults)
    # Nothing showing beside the dialog, and nothing at all of the pages,
    # which hang under the window's filler.
    own = set(id_of(o) for o in inside) | {id_of(dialog)}
    behind = [o for o in client.tree() if id_of(o) not in own and o.getRoleName() in CONTROL_ROLES]
    for page in (o for o in client.window() if o is not None and o.getRoleName() == "filler"):
        behind += [o for o in nodes(page, only_showing=False) if o.getRoleName() in CONTROL_ROLES]
    if behind:
        faults.append("%s: the page under the dialog is still in the tree: %s"
                      % (where, ", ".join(describe(o) for o in behind)))
    return dialog


def wait_page_back(client, where, control, faults):
    """After a dialog closes: the page under it is in the tree again."""
    try:
        client.wait_node(*control)
    except Failure:
        faults.append("%s: the page is not back in the tree after the dialog closed (no %s %r)"
                      % (where, control[0], control[1]))
        raise


def qml_warnings(session):
    """The client's QML warnings: a screen reader's path must not add any."""
    try:
        with open(session.path("client.log"), encoding="utf-8", errors="replace") as f:
            return ["client: " + line.strip() for line in f if "qrc:/" in line or "QML " in line]
    except FileNotFoundError:
        return []


def id_of(obj):
    return obj.path


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    bin_dir = os.path.abspath(sys.argv[1])
    for tool in ("Xvfb", "dbus-daemon", "gnome-keyring-daemon"):
        if not shutil.which(tool):
            print("SKIP: %s is missing" % tool)
            return SKIP
    if not os.access(BUS_LAUNCHER, os.X_OK):
        print("SKIP: %s (at-spi2-core) is missing" % BUS_LAUNCHER)
        return SKIP

    session = Session()
    faults = []
    try:
        session.start_desktop()
        global pyatspi
        import pyatspi
        client = Client(session)
        client.start(bin_dir)
        auto = client.auto
        run(session, client, auto, faults)
    except Failure as e:
        faults.append(str(e))
        # What the client and its engine said last, for a failure seen only on a busy machine.
        for log in ("client.log", "engine.log"):
            try:
                with open(session.path(log), encoding="utf-8", errors="replace") as f:
                    print("--- the end of %s" % log)
                    print("".join(f.readlines()[-25:]), end="")
            except OSError:
                pass
    finally:
        faults += qml_warnings(session)
        session.close()
    for fault in faults:
        print("FAIL:", fault)
    if faults:
        return 1
    print("a11y: all checks passed")
    return 0


def step(what):
    print("--", what, flush=True)


def run(session, client, auto, faults):
    step("sign-in: the form, the QR sheet, a wrong code heard")
    auto.must(cmd="wait", location="/login", timeout=20000)
    client.wait_node("push button", "Получить код")
    unnamed("/login", client.tree(), faults)
    press(client.wait_node("push button", "Войти по QR-коду"))
    check_dialog(client, "/login, QR sheet", "Войти по QR-коду", "Выберите способ", faults)
    auto.must(cmd="key", key="Escape")
    wait_page_back(client, "/login, QR sheet", ("push button", "Получить код"), faults)

    email = "a11y-%d@corvane.example" % os.getpid()
    auto.must(cmd="type", name="emailField", text=email)
    press(client.wait_node("push button", "Получить код"))
    auto.must(cmd="wait", text="Код отправлен на " + email, timeout=15000)
    unnamed("/login, code", client.tree(), faults)
    mark = len(client.events)
    code = session.request("GET", "/dev/outbox?email=" + email)["data"][0]["code"]
    auto.must(cmd="type", name="codeField", text="%06d" % ((int(code) + 1) % 1000000))
    client.wait_heard("Неверный или просроченный код", mark)
    # A new code, as a user who mistyped gets one.
    press(client.wait_node("push button", "Изменить email"))
    press(client.wait_node("push button", "Получить код"))
    auto.must(cmd="wait", text="Код отправлен на " + email, timeout=15000)
    code = session.request("GET", "/dev/outbox?email=" + email)["data"][0]["code"]
    auto.must(cmd="type", name="codeField", text=code)
    auto.must(cmd="wait", location="/", timeout=20000)

    step("the welcome dialog over the home screen")
    check_dialog(client, "/, welcome", "Добро пожаловать!",
                 "В подарок за регистрацию — 3 дня бесплатного доступа к Corvane VPN.", faults)
    press(client.wait_node("push button", "Спасибо!"))
    wait_page_back(client, "/, welcome", ("push button", "Подключить"), faults)

    step("the link question over the home screen")
    token = session.request("POST", "/api/qr/create")["data"]["token"]
    session.cli("corvane://qr-login?token=" + token)
    check_dialog(client, "/, link question", "Подтвердить вход?",
                 "Устройство, которое показывает QR-код, получит доступ к вашему аккаунту.", faults)
    press(client.wait_node("push button", "Отмена"))
    wait_page_back(client, "/, link question", ("push button", "Подключить"), faults)

    step("the four tabs, pressed through their action")
    for i, route in enumerate(TAB_ROUTES):
        if i:
            tabs = check_tab_list(client, TAB_ROUTES[i - 1], faults)
            check(tabs, "no tab list to press")
            press(tabs[i])
            auto.must(cmd="wait", location=route, timeout=10000)
        wait_for(route + " settled", lambda: state(client.wait_node("page tab", TABS[i]), "SELECTED"))
        check_tab_list(client, route, faults)
        unnamed(route, client.tree(), faults)
        if route == "/devices":
            press(client.wait_node("push button", "Добавить устройство"))
            check_dialog(client, "/devices, share sheet", "Добавить устройство", "Выберите способ", faults)
            auto.must(cmd="key", key="Escape")
            wait_page_back(client, "/devices, share sheet", ("push button", "Добавить устройство"), faults)
        if route == "/settings":
            press(client.wait_node("push button", "Подробнее: Kill Switch"))
            check_dialog(client, "/settings, Kill Switch", "Kill Switch",
                         "Блокирует весь интернет если VPN соединение внезапно оборвётся.", faults)
            press(client.wait_node("push button", "Понятно"))
            wait_page_back(client, "/settings, Kill Switch", ("push button", "Подробнее: Kill Switch"), faults)

    step("the other routes")
    for route, role, name in (("/support", "push button", "Отправить"),
                              ("/bind-email", "push button", "Пропустить пока"),
                              ("/bind-telegram", "push button", "Закрыть")):
        auto.must(cmd="go", location=route)
        auto.must(cmd="wait", location=route, timeout=10000)
        client.wait_node(role, name)
        unnamed(route, client.tree(), faults)
        if route == "/bind-telegram":
            check_tab_list(client, route, faults)

    step("changes heard: the status, a banner, a settings notice")
    auto.must(cmd="go", location="/")
    mark = len(client.events)
    press(client.wait_node("push button", "Подключить"))
    client.wait_heard("CONNECTING...", mark)
    client.wait_heard("CONNECTED.", mark)
    mark = len(client.events)
    press(client.wait_node("push button", "Отключить"))
    client.wait_heard("DISCONNECTED.", mark)

    session.request("POST", "/dev/accounts", {"email": email, "isActive": False, "daysLeft": 0})
    mark = len(client.events)
    press(client.wait_node("push button", "Подключить"))
    client.wait_heard("Подписка истекла", mark)

    press(client.wait_node("page tab", "Настройки"))
    auto.must(cmd="wait", location="/settings", timeout=10000)
    mark = len(client.events)
    press(client.wait_node("push button", "Email, " + email))
    client.wait_heard("Email скопирован", mark)


if __name__ == "__main__":
    sys.exit(main())
