#!/usr/bin/python3
"""The window as the desktop finds it: matched to its desktop entry under Wayland and X11.

  PYTHONPATH=tests/python tst_desktop.py wayland PROGRAM NODE ENTRY QT_PLUGINS
  PYTHONPATH=tests/python tst_desktop.py x11 PROGRAM NODE ENTRY QT_PLUGINS

wayland: starts Debian's weston with its headless backend in a runtime directory of the
test's own, the stand-in node on the node's port and the program as a native Wayland client
with the Wayland library's protocol trace on (WAYLAND_DEBUG=1). The trace must show a
toplevel titled "Rivedediza Duza" whose app id is the entry's id, answered by the
compositor, and the node must have answered the program's balance call.

x11: starts an X server (Xvfb), the stand-in node and the program; the window must be titled
"Rivedediza Duza" and its WM_CLASS must name the entry: its class equal to the entry's
StartupWMClass, or to the entry's id where the entry has none. Docks and task switchers
match windows to entries that way. The node must have answered the balance call here too.

Runs alone in its own PID, mount and network namespaces, so what it starts on the node's
port never meets a node on the machine and ends with it. Exits 0 when every check passes,
77 (skipped) when the machine lacks what the check needs, and 1 with the reason otherwise.
"""

import configparser
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import alone

SKIP = 77
ALONE = "WALLET_DESKTOP_TEST_ALONE"
NODE_PORT = 8332
# Generous: CI runs this beside other tests on two shared cores, and under sanitizers.
WAIT_SECONDS = 90
WINDOW_TITLE = "Rivedediza Duza"
WAYLAND_SOCKET = "wayland-wallet-test"
BALANCE_ANSWERED = " POST / getbalance 200"

# What the Wayland library's trace writes for requests the client sends ("->") and events
# it receives. Debian 12's libwayland writes
#   [ 1234.567]  -> xdg_toplevel@14.set_app_id("org.example.App")
#   [ 1234.789] xdg_toplevel@14.configure(0, 0, array[0])
# and Debian 13's names the event queue and writes objects as xdg_toplevel#14.
TOPLEVEL_REQUEST = re.compile(r'-> xdg_toplevel[@#](\d+)\.(set_title|set_app_id)\("(.*)"\)$')
TOPLEVEL_CONFIGURED = re.compile(r"\](?: \{[^}]*\})? xdg_toplevel[@#](\d+)\.configure\(")
# xprop's answers: WM_CLASS(STRING) = "instance", "class"
WM_CLASS = re.compile(r'^WM_CLASS\(STRING\) = "(.*)", "(.*)"$', re.MULTILINE)
X_TITLE = re.compile(r'^_NET_WM_NAME\(UTF8_STRING\) = "(.*)"$', re.MULTILINE)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def end_with_parent():
    # A killed test run must leave no compositor, X server or node behind.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as text:
            return text.read()
    except FileNotFoundError:
        return ""


class DesktopEntry:
    def __init__(self, path):
        parser = configparser.ConfigParser(interpolation=None, strict=False)
        parser.optionxform = str  # keys are case-sensitive
        parser.read(path, encoding="utf-8")
        self.id = os.path.basename(path)[:-len(".desktop")]
        self.startup_wm_class = parser.get("Desktop Entry", "StartupWMClass", fallback=None)

    def describe_match(self):
        if self.startup_wm_class is None:
            return "the entry %s has no StartupWMClass, so only a class equal to its id " \
                   "matches" % self.id
        return "the entry %s says StartupWMClass=%s" % (self.id, self.startup_wm_class)

    def matches_class(self, window_class):
        return window_class == (self.startup_wm_class or self.id)


class Session:
    """The display server, the stand-in node and the program of one run."""

    def __init__(self, scratch, program, node):
        self.scratch = scratch
        self.program_path = program
        self.node_path = node
        self.node_log = os.path.join(scratch, "node.log")
        self.program_log = os.path.join(scratch, "program.log")
        self.processes = []
        self.program = None
        home = os.path.join(scratch, "home")
        self.runtime = os.path.join(scratch, "runtime")
        os.makedirs(home)
        os.makedirs(self.runtime, mode=0o700)
        # Nothing of the user's own desktop: not their settings, keychain or displays.
        self.environment = {
            name: value for name, value in os.environ.items()
            if name not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        self.environment.update(
            HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_DATA_HOME=os.path.join(home, ".local", "share"),
            XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=self.runtime,
            DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")

    def spawn(self, arguments, log=None, **options):
        output = open(log, "w") if log else subprocess.DEVNULL
        try:
            process = subprocess.Popen(arguments, preexec_fn=end_with_parent, env=self.environment,
                                       stdout=output, stderr=subprocess.STDOUT, **options)
        finally:
            if log:
                output.close()
        self.processes.append(process)
        return process

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def wait_for(self, what, probe, seconds=WAIT_SECONDS):
        """Polls probe until it gives something true and returns that; fails naming what."""
        deadline = time.monotonic() + seconds
        while True:
            result = probe()
            if result:
                return result
            for process in self.processes:
                check(process.poll() is None, "%s ended (status %s) while waiting for %s"
                      % (os.path.basename(process.args[0]), process.returncode, what))
            check(time.monotonic() < deadline, "timed out waiting for %s" % what)
            time.sleep(0.05)

    def start_node(self):
        self.spawn([self.node_path, "--port", str(NODE_PORT)], log=self.node_log)
        self.wait_for("the stand-in node to listen",
                      lambda: "listening on 127.0.0.1:%d" % NODE_PORT in read(self.node_log))

    def start_program(self, **environment):
        self.environment.update(environment)
        self.program = self.spawn([self.program_path], log=self.program_log, cwd=self.scratch)

    def wait_for_the_balance_call(self):
        self.wait_for("the node to answer the program's balance call",
                      lambda: BALANCE_ANSWERED in read(self.node_log))

    def report(self):
        return "the stand-in node logged:\n  %s\nthe program wrote (last 40 lines):\n  %s" % (
            "\n  ".join(read(self.node_log).splitlines()),
            "\n  ".join(read(self.program_log).splitlines()[-40:]))


# ---- Wayland -----------------------------------------------------------------------------

def headless_backend():
    """The headless backend's name as this weston spells it in its help: headless-backend.so
    in weston 10 (Debian 12), headless in weston 14 (Debian 13)."""
    usage = subprocess.run(["weston", "--help"], capture_output=True, text=True).stdout
    found = re.search(r"^Options for (headless(?:-backend\.so)?):", usage, re.MULTILINE)
    return found.group(1) if found else None


class Toplevels:
    """The program's toplevel windows as its protocol trace shows them."""

    def __init__(self, trace):
        self.requests = {}
        self.configured = []
        for line in trace.splitlines():
            request = TOPLEVEL_REQUEST.search(line)
            if request:
                toplevel, name, value = request.groups()
                self.requests.setdefault(toplevel, {})[name] = value
            configured = TOPLEVEL_CONFIGURED.search(line)
            if configured and configured.group(1) not in self.configured:
                self.configured.append(configured.group(1))

    def first_configured(self):
        """The first window the compositor answered; at start-up, the main window."""
        return self.configured[0] if self.configured else None

    def request(self, toplevel, name):
        return self.requests.get(toplevel, {}).get(name)


def check_wayland(session, entry):
    backend = headless_backend()
    check(backend, "weston --help names no headless backend")
    compositor_log = os.path.join(session.scratch, "weston.log")
    session.spawn(["weston", "--no-config", "--backend=" + backend, "--socket=" + WAYLAND_SOCKET,
                   "--idle-time=0", "--log=" + compositor_log], log=compositor_log + ".out")
    try:
        session.wait_for("weston's socket",
                         lambda: os.path.exists(os.path.join(session.runtime, WAYLAND_SOCKET)))
    except Failure as failure:
        raise Failure("%s; weston logged:\n%s%s" % (failure, read(compositor_log),
                                                     read(compositor_log + ".out")))
    session.start_node()
    session.start_program(QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY=WAYLAND_SOCKET,
                          WAYLAND_DEBUG="1")

    # The window is titled and named before its first commit, so once the compositor has
    # answered that, both are final.
    window = session.wait_for("weston to configure the program's window",
                              lambda: Toplevels(read(session.program_log)).first_configured())
    toplevels = Toplevels(read(session.program_log))
    title = toplevels.request(window, "set_title")
    check(title == WINDOW_TITLE, "the window is titled %r, not %r" % (title, WINDOW_TITLE))
    app_id = toplevels.request(window, "set_app_id")
    check(app_id == entry.id, "the window's app id is %r, not the entry's id %r"
          % (app_id, entry.id))
    session.wait_for_the_balance_call()


# ---- X11 ---------------------------------------------------------------------------------

def start_x_server(session):
    reader, writer = os.pipe()
    session.spawn(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp", "-noreset"], pass_fds=(writer,))
    os.close(writer)
    with os.fdopen(reader) as announced:
        display = announced.readline().strip()
    check(display, "Xvfb announced no display")
    session.environment["DISPLAY"] = ":" + display


def x_properties(session, window, *names):
    answer = subprocess.run(["xprop", "-id", window, *names], env=session.environment,
                            capture_output=True, text=True, timeout=60)
    check(answer.returncode == 0, "xprop failed: %s" % answer.stderr)
    return answer.stdout


def check_x11(session, entry):
    start_x_server(session)
    session.start_node()
    session.start_program(QT_QPA_PLATFORM="xcb")

    def shown_window():
        search = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                 str(session.program.pid)], env=session.environment,
                                capture_output=True, text=True, timeout=60)
        return search.stdout.split()[0] if search.returncode == 0 and search.stdout else None
    window = session.wait_for("the program's window to show", shown_window)
    properties = x_properties(session, window, "WM_CLASS", "_NET_WM_NAME")
    title = X_TITLE.search(properties)
    check(title and title.group(1) == WINDOW_TITLE, "the window is titled %r, not %r"
          % (title and title.group(1), WINDOW_TITLE))
    window_class = WM_CLASS.search(properties)
    check(window_class, "the window has no WM_CLASS: %s" % properties)
    instance, class_ = window_class.groups()
    check(entry.matches_class(class_),
          "the window's WM_CLASS is %r, %r (instance, class), and %s: a desktop finds no entry "
          "for the window" % (instance, class_, entry.describe_match()))
    session.wait_for_the_balance_call()


# ---- running -----------------------------------------------------------------------------

def missing_for(display, qt_plugins):
    servers = {"wayland": ["weston"], "x11": ["Xvfb", "xprop", "xdotool"]}
    tools = ["unshare", "ip"] + servers[display]
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if display == "wayland" and not os.path.exists(
            os.path.join(qt_plugins, "platforms", "libqwayland-generic.so")):
        missing.append("the toolkit's Wayland platform plugin (qt6-wayland)")
    return missing


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("wayland", "x11"):
        sys.exit("usage: %s wayland|x11 PROGRAM NODE ENTRY QT_PLUGINS" % sys.argv[0])
    display = sys.argv[1]
    program, node, entry_path, qt_plugins = (os.path.abspath(path) for path in sys.argv[2:])
    missing = missing_for(display, qt_plugins)
    if missing:
        print("SKIP: missing %s (scripts/install-deps installs them)" % ", ".join(missing))
        return SKIP
    if os.geteuid() != 0:
        print("SKIP: needs root for a network namespace of its own (CI runs as root)")
        return SKIP
    outcome = alone.outcome_unless_alone(ALONE, __file__, SKIP)
    if outcome is not None:
        return outcome
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    entry = DesktopEntry(entry_path)
    with tempfile.TemporaryDirectory() as scratch:
        session = Session(scratch, program, node)
        started = time.monotonic()
        try:
            {"wayland": check_wayland, "x11": check_x11}[display](session, entry)
        except Failure as failure:
            print("FAIL: %s\n%s" % (failure, session.report()))
            return 1
        finally:
            session.close()
    print("PASS in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
