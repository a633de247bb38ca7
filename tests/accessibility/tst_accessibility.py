#!/usr/bin/python3
"""The real program as a screen reader and a keyboard-only user meet it.

Starts a D-Bus session bus, an X server (Xvfb) and an accessibility bus (at-spi-bus-launcher)
of its own and the stand-in node on the node's own port, then the program, and drives the
program only through the accessibility bus (AT-SPI) and real key presses (xdotool): what
every control is called, a send typed and pressed through AT-SPI as it reaches the node,
the new log line as a screen reader is told of it, the credentials dialog, and where the
keys take the focus.

Usage: tst_accessibility.py PROGRAM NODE
Exits 0 when every check passes, 77 (skipped) when the machine lacks a tool it needs or
something else holds the node's port, and 1 with the reason otherwise.
"""

import ctypes
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

try:
    import pyatspi
    from gi.repository import Atspi, Gio, GLib
except ImportError:
    pyatspi = None

SKIP = 77
NODE_PORT = 8332
# Generous: CI runs this beside other tests on two shared cores, and under sanitizers.
WAIT_SECONDS = 90
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

WINDOW_TITLE = "Rivedediza Duza"
DIALOG_TITLE = "Node credentials"
ADDRESS = "vlm10123456789abcdef0123456789abcdef01234567"
AMOUNT = "2.25"
PAYMENT_LOGGED = "POST / sendtoaddress 200 %s 2.25000000" % ADDRESS
BALANCE_NAME = "Balance: 12.50000000 VELMOR"
BALANCE_NAME_AFTER_SEND = "Balance: 10.25000000 VELMOR"
SUCCESS_LINE = "[RPC Success] Balance verified via node runtime."
PASSWORD = "SeCrEt99"
SOURCES = ("Enter the user name and password", "Read them from the node's credentials file")
TEXT_EVENTS = ("object:text-changed:insert", "object:text-changed:delete",
               "object:text-selection-changed")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def missing_tools():
    missing = [tool for tool in ("dbus-daemon", "Xvfb", "xdotool") if shutil.which(tool) is None]
    if not os.access(BUS_LAUNCHER, os.X_OK):
        missing.append(BUS_LAUNCHER)
    if pyatspi is None:
        missing.append("the pyatspi module")
    return missing


def node_port_is_taken():
    with socket.socket() as probe:
        probe.settimeout(2)
        return probe.connect_ex(("127.0.0.1", NODE_PORT)) == 0


def end_with_parent():
    # A killed test run must leave no node on the port and no X server behind.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def pump_events():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


class Session:
    """The X server, the accessibility bus, the stand-in node and the program of one run."""

    def __init__(self, scratch, program, node):
        self.scratch = scratch
        self.program_path = program
        self.node_path = node
        self.processes = []
        self.program = None
        self.node_output = []
        self.node_lock = threading.Lock()
        self.environment = dict(os.environ)

    def spawn(self, arguments, **options):
        process = subprocess.Popen(arguments, preexec_fn=end_with_parent, **options)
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
            pump_events()
            try:
                result, problem = probe(), None
            except Exception as error:  # the tree changes while windows come and go
                result, problem = None, error
            if result:
                return result
            if self.program is not None and self.program.poll() is not None:
                raise Failure("the program ended (status %s) while waiting for %s"
                              % (self.program.returncode, what))
            if time.monotonic() > deadline:
                raise Failure("timed out waiting for %s%s"
                              % (what, " (last error: %s)" % problem if problem else ""))
            time.sleep(0.05)

    def start(self):
        self.start_session_bus()
        self.start_x_server()
        self.start_accessibility_bus()
        self.start_node()
        self.start_program()

    def spawn_announcing(self, arguments):
        """Starts a server that writes where it listens, then a line feed, to the file
        descriptor its arguments name as {fd}, once it takes connections; returns that."""
        reader, writer = os.pipe()
        self.spawn([argument.format(fd=writer) for argument in arguments], pass_fds=(writer,),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(writer)
        # Closing the pipe before the line feed would end the server.
        announced = b""
        deadline = time.monotonic() + WAIT_SECONDS
        while not announced.endswith(b"\n"):
            ready, _, _ = select.select([reader], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(reader, 256) if ready else b""
            check(chunk, "%s announced nothing" % arguments[0])
            announced += chunk
        os.close(reader)
        return announced.decode().strip()

    def export(self, variable, value):
        # This process's own bus and accessibility libraries read the same variables.
        os.environ[variable] = self.environment[variable] = value

    def start_session_bus(self):
        # A session bus of its own: the run never meets the desktop's bus or keychain.
        self.export("DBUS_SESSION_BUS_ADDRESS", self.spawn_announcing(
            ["dbus-daemon", "--session", "--nofork", "--print-address={fd}"]))

    def start_x_server(self):
        self.export("DISPLAY", ":" + self.spawn_announcing(
            ["Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset"]))

    def start_accessibility_bus(self):
        self.spawn([BUS_LAUNCHER, "--launch-immediately"], env=self.environment)
        session_bus = Gio.bus_get_sync(Gio.BusType.SESSION)

        def launcher_owns_its_name():
            reply = session_bus.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", GLib.Variant("(s)", ("org.a11y.Bus",)),
                GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 5000, None)
            return reply.unpack()[0]
        self.wait_for("the accessibility bus", launcher_owns_its_name)

    def start_node(self):
        node = self.spawn([self.node_path, "--port", str(NODE_PORT)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)

        def collect():
            for line in node.stdout:
                with self.node_lock:
                    self.node_output.append(line.rstrip("\n"))
        threading.Thread(target=collect, daemon=True).start()
        self.wait_for("the stand-in node to listen", lambda: self.node_logged(
            "listening on 127.0.0.1:%d" % NODE_PORT))

    def node_lines(self):
        with self.node_lock:
            return list(self.node_output)

    def node_logged(self, text):
        return sum(text in line for line in self.node_lines())

    def start_program(self):
        home = os.path.join(self.scratch, "home")
        runtime = os.path.join(self.scratch, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        environment = dict(self.environment,
                           HOME=home,
                           XDG_CONFIG_HOME=os.path.join(home, ".config"),
                           XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                           XDG_CACHE_HOME=os.path.join(home, ".cache"),
                           XDG_RUNTIME_DIR=runtime,
                           QT_QPA_PLATFORM="xcb",
                           QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.program = self.spawn([self.program_path], env=environment, cwd=self.scratch)

    # ---- key presses, as a user makes them ----

    def xdotool(self, *arguments):
        done = subprocess.run(["xdotool", *arguments], env=self.environment, timeout=60,
                              capture_output=True, text=True)
        check(done.returncode == 0, "xdotool %s failed: %s" % (" ".join(arguments), done.stderr))
        return done.stdout

    def focus_window(self, title):
        """Gives the window the keyboard, as a window manager does when the one above closes."""
        window_id = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title).split()[0]
        self.xdotool("windowfocus", "--sync", window_id)

    def press_keys(self, *keys):
        self.xdotool("key", "--delay", "50", *keys)


# ---- reading the accessibility tree ------------------------------------------------------

def descendants(accessible):
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is not None:
            yield child
            yield from descendants(child)


def has_state(accessible, state):
    return accessible.getState().contains(state)


def find(root, role, name):
    return next((accessible for accessible in descendants(root)
                 if accessible.getRole() == role and accessible.name == name), None)


def role_name(role):
    return Atspi.role_get_name(role)


def describe(accessible):
    return "%s %r" % (accessible.getRoleName(), accessible.name) if accessible else "nothing"


def unnamed_focusable(root):
    return [describe(accessible) for accessible in descendants(root)
            if has_state(accessible, pyatspi.STATE_FOCUSABLE) and not accessible.name.strip()]


def text_of(accessible):
    return accessible.queryText().getText(0, -1)


def press(accessible, action_name="Press"):
    check(accessible, "nothing to press")
    action = accessible.queryAction()
    names = [action.getName(index) for index in range(action.nActions)]
    check(action_name in names, "%s offers no %r action, only %s"
          % (describe(accessible), action_name, names))
    action.doAction(names.index(action_name))


def showing_windows(application, role, title=None):
    return [window for window in application
            if window.getRole() == role and (title is None or window.name == title)
            and has_state(window, pyatspi.STATE_SHOWING)]


# ---- the checks ------------------------------------------------------------------------------

class Checks:
    def __init__(self, session):
        self.session = session
        self.wait_for = session.wait_for
        self.application, self.window = self.wait_for(
            "the window titled %r on the accessibility bus" % WINDOW_TITLE, self.program_window)

    def program_window(self):
        for application in pyatspi.Registry.getDesktop(0):
            if application is None or application.get_process_id() != self.session.program.pid:
                continue
            # Names and states change while the test runs: read them afresh every time.
            application.setCacheMask(pyatspi.cache.NONE)
            frames = [window for window in application
                      if window.getRole() == pyatspi.ROLE_FRAME and window.name == WINDOW_TITLE]
            if frames:
                return application, frames[0]
        return None

    def control(self, role, name):
        return find(self.window, role, name)

    def dialog(self):
        found = showing_windows(self.application, pyatspi.ROLE_DIALOG, DIALOG_TITLE)
        return found[0] if found else None

    def window_is_named_throughout(self):
        check(not unnamed_focusable(self.window),
              "unnamed controls in the window: %s" % unnamed_focusable(self.window))
        for role, name in ((pyatspi.ROLE_TEXT, "Recipient address"),
                           (pyatspi.ROLE_SPIN_BUTTON, "Amount"),
                           (pyatspi.ROLE_TEXT, "Activity log"),
                           (pyatspi.ROLE_PROGRESS_BAR, "Progress")):
            check(self.control(role, name), "no %s named %r" % (role_name(role), name))
        # The label's name says what it is and carries the value the node reported.
        self.wait_for("the balance named %r" % BALANCE_NAME,
                      lambda: self.control(pyatspi.ROLE_LABEL, BALANCE_NAME))

    def send_reaches_the_node(self):
        address = self.control(pyatspi.ROLE_TEXT, "Recipient address")
        amount = self.control(pyatspi.ROLE_SPIN_BUTTON, "Amount")
        check(text_of(address) == "Address", "the address field reads %r" % text_of(address))
        address.queryEditableText().setTextContents(ADDRESS)
        amount.queryEditableText().setTextContents(AMOUNT)
        self.wait_for("the typed address and amount to read back",
                      lambda: text_of(address) == ADDRESS and text_of(amount) == AMOUNT)

        press(self.control(pyatspi.ROLE_PUSH_BUTTON, "Send"))
        self.wait_for("the node to log %r" % PAYMENT_LOGGED,
                      lambda: self.session.node_logged(PAYMENT_LOGGED))

    def dialog_is_named_and_its_ok_adds_a_log_line(self):
        press(self.control(pyatspi.ROLE_MENU_ITEM, "Node credentials…"))
        dialog = self.wait_for("the credentials dialog", self.dialog)
        check(not unnamed_focusable(dialog),
              "unnamed controls in the dialog: %s" % unnamed_focusable(dialog))
        for role, name in ((pyatspi.ROLE_TEXT, "RPC user name:"),
                           (pyatspi.ROLE_PASSWORD_TEXT, "RPC password:"),
                           (pyatspi.ROLE_TEXT, "Node credentials file")):
            check(find(dialog, role, name),
                  "no %s named %r in the dialog" % (role_name(role), name))

        self.sources_are_one_group_of_two(dialog)

        log = self.control(pyatspi.ROLE_TEXT, "Activity log")
        lines_before = text_of(log).splitlines()
        end_before = log.queryText().characterCount
        inserted = []

        def on_insert(event):
            if event.source.name == "Activity log":
                inserted.append((event.detail1, event.any_data))

        def line_inserted_at_the_end():
            # A reader speaks what was inserted: the new line alone, not the log again.
            return any(offset == end_before and text.lstrip("\u2029\n") == SUCCESS_LINE
                       for offset, text in inserted)
        pyatspi.Registry.registerEventListener(on_insert, "object:text-changed:insert")
        try:
            # OK asks the node for the balance again: the balance's name follows the send,
            # and the reply's log line reaches the bus as an insertion.
            press(find(dialog, pyatspi.ROLE_PUSH_BUTTON, "OK"))
            self.wait_for("the dialog to close", lambda: not self.dialog())
            self.wait_for("the balance named %r" % BALANCE_NAME_AFTER_SEND,
                          lambda: self.control(pyatspi.ROLE_LABEL, BALANCE_NAME_AFTER_SEND))
            self.wait_for("the new log line as one text insertion at the end",
                          line_inserted_at_the_end)
        finally:
            pyatspi.Registry.deregisterEventListener(on_insert, "object:text-changed:insert")
        lines_after = text_of(log).splitlines()
        check(lines_after[:-1] == lines_before and lines_after[-1:] == [SUCCESS_LINE],
              "the log read %r, then %r (insertions: %r)" % (lines_before, lines_after, inserted))

    @staticmethod
    def sources_are_one_group_of_two(dialog):
        """A screen reader that counts a radio button's group by the radio buttons beside it
        (Orca 48) gives each source its place, "1 of 2" and "2 of 2", only while the two share
        their parent with no other radio button."""
        sources = [find(dialog, pyatspi.ROLE_RADIO_BUTTON, name) for name in SOURCES]
        check(all(sources), "the dialog lacks a source: %r" % sources)
        group = [child for child in sources[0].parent
                 if child.getRole() == pyatspi.ROLE_RADIO_BUTTON]
        check(group == sources and all(has_state(source, pyatspi.STATE_SHOWING)
                                       for source in sources),
              "the sources' parent holds the radio buttons %s, not the two sources showing"
              % [describe(radio) for radio in group])

    def tab_follows_the_send_tab_and_reaches_the_tab_bar(self):
        self.session.focus_window(WINDOW_TITLE)
        self.tab_bar = self.control(pyatspi.ROLE_PAGE_TAB_LIST, "Send")
        self.stops = [self.control(pyatspi.ROLE_TEXT, "Recipient address"),
                      self.control(pyatspi.ROLE_SPIN_BUTTON, "Amount"),
                      self.control(pyatspi.ROLE_PUSH_BUTTON, "Send"),
                      self.control(pyatspi.ROLE_TEXT, "Activity log"),
                      self.tab_bar]
        check(all(self.stops), "a control of the Send tab is missing")

        self.stops[0].queryComponent().grabFocus()
        self.wait_for_focus(self.stops[0])
        for stop in self.stops[1:] + self.stops[:1]:
            self.session.press_keys("Tab")
            self.wait_for_focus(stop)
        self.session.press_keys("shift+Tab")
        self.wait_for_focus(self.tab_bar)

    def focused_stop(self):
        return next((stop for stop in self.stops if has_state(stop, pyatspi.STATE_FOCUSED)), None)

    def wait_for_focus(self, stop):
        try:
            self.wait_for("the focus on %s" % describe(stop), lambda: self.focused_stop() == stop)
        except Failure as failure:
            raise Failure("%s; it is on %s" % (failure, describe(self.focused_stop())))

    def keys_switch_pages_and_send(self):
        # From the tab bar the arrows switch pages; a page's controls show only on it.
        balance = self.control(pyatspi.ROLE_LABEL, BALANCE_NAME_AFTER_SEND)
        self.session.press_keys("Left")
        self.wait_for("the Overview page", lambda: has_state(balance, pyatspi.STATE_SHOWING))
        self.session.press_keys("Right")
        self.wait_for("the Send page", lambda: has_state(self.stops[0], pyatspi.STATE_SHOWING)
                      and not has_state(balance, pyatspi.STATE_SHOWING))

        for stop in self.stops[:3]:
            self.session.press_keys("Tab")
            self.wait_for_focus(stop)
        sends = self.session.node_logged(PAYMENT_LOGGED)
        self.session.press_keys("space")
        self.wait_for("a send from the space key",
                      lambda: self.session.node_logged(PAYMENT_LOGGED) > sends)

    def keys_work_the_menu_and_the_dialog(self):
        self.open_dialog_by_keys()
        dialog = self.dialog()
        file_choice = find(dialog, pyatspi.ROLE_RADIO_BUTTON,
                           "Read them from the node's credentials file")
        entered_choice = find(dialog, pyatspi.ROLE_RADIO_BUTTON,
                              "Enter the user name and password")
        file_field = find(dialog, pyatspi.ROLE_TEXT, "Node credentials file")
        user_name = find(dialog, pyatspi.ROLE_TEXT, "RPC user name:")
        # Each choice ends with the focus in its field; before that its button is held pressed
        # a moment, and an Escape would only let it go.
        self.session.press_keys("alt+r")
        self.wait_for("the file choice", lambda: has_state(file_choice, pyatspi.STATE_CHECKED)
                      and has_state(file_field, pyatspi.STATE_FOCUSED))
        self.session.press_keys("alt+b")

        def chooser_showing():
            return [window for window in showing_windows(self.application, pyatspi.ROLE_DIALOG)
                    if window.name != DIALOG_TITLE]
        self.wait_for("the file chooser", chooser_showing)
        self.session.press_keys("Escape")
        self.wait_for("the file chooser to close", lambda: not chooser_showing())
        self.session.focus_window(DIALOG_TITLE)
        self.session.press_keys("alt+e")
        self.wait_for("the entered choice",
                      lambda: has_state(entered_choice, pyatspi.STATE_CHECKED)
                      and has_state(user_name, pyatspi.STATE_FOCUSED))
        self.session.press_keys("Escape")
        self.wait_for("the dialog to close on Escape", lambda: not self.dialog())

        self.open_dialog_by_keys()
        balance_calls = self.session.node_logged("POST / getbalance 200")
        self.session.press_keys("Return")
        self.wait_for("the dialog to close on Return", lambda: not self.dialog())
        self.wait_for("the balance call that OK makes",
                      lambda: self.session.node_logged("POST / getbalance 200") > balance_calls)

    def typed_password_never_reaches_the_bus(self):
        """Any process of the account may listen to the bus: a password typed, selected and
        deleted there shows as its mask, never a character of it."""
        self.open_dialog_by_keys()
        password = find(self.dialog(), pyatspi.ROLE_PASSWORD_TEXT, "RPC password:")
        heard = []

        def on_text_event(event):
            heard.append((event.type, event.source.name, event.detail1, event.any_data))
        for event_type in TEXT_EVENTS:
            pyatspi.Registry.registerEventListener(on_text_event, event_type)
        try:
            self.session.press_keys("alt+p")
            self.wait_for("the focus in the password field",
                          lambda: has_state(password, pyatspi.STATE_FOCUSED))
            self.session.xdotool("type", "--delay", "50", PASSWORD)
            self.wait_for("the typed password in the field",
                          lambda: password.queryText().characterCount == len(PASSWORD))
            self.session.press_keys("ctrl+a", "BackSpace")
            self.wait_for("the password deleted, as the bus tells it", lambda: any(
                kind.endswith("delete") and detail == 0 for kind, _, detail, _ in heard))
        finally:
            for event_type in TEXT_EVENTS:
                pyatspi.Registry.deregisterEventListener(on_text_event, event_type)
        self.session.press_keys("Escape")
        self.wait_for("the dialog to close on Escape", lambda: not self.dialog())

        # Other fields may change meanwhile (a keychain notice in the log), never with it.
        carried = [(kind, name, data) for kind, name, _, data in heard
                   if isinstance(data, str) and (PASSWORD in data or name == "RPC password:"
                                                 and set(data) & set(PASSWORD))]
        check(not carried, "events carried the typed password: %r" % carried)
        inserts = [data for kind, name, _, data in heard
                   if kind.endswith("insert") and name == "RPC password:"]
        deletes = [data for kind, name, _, data in heard
                   if kind.endswith("delete") and name == "RPC password:"]
        # The events still come, one mask character for each character typed.
        check(len(inserts) == len(PASSWORD) and all(len(data) == 1 for data in inserts)
              and [len(data) for data in deletes] == [len(PASSWORD)],
              "the password field told %r" % heard)

    def open_dialog_by_keys(self):
        self.session.focus_window(WINDOW_TITLE)
        self.session.press_keys("alt+s")
        item = self.control(pyatspi.ROLE_MENU_ITEM, "Node credentials…")
        self.wait_for("the Settings menu", lambda: has_state(item, pyatspi.STATE_SHOWING))
        self.session.press_keys("c")
        self.wait_for("the credentials dialog from the keyboard", self.dialog)


def run(session):
    session.start()
    checks = Checks(session)
    checks.window_is_named_throughout()
    checks.send_reaches_the_node()
    checks.dialog_is_named_and_its_ok_adds_a_log_line()
    checks.tab_follows_the_send_tab_and_reaches_the_tab_bar()
    checks.keys_switch_pages_and_send()
    checks.keys_work_the_menu_and_the_dialog()
    checks.typed_password_never_reaches_the_bus()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: %s PROGRAM NODE" % sys.argv[0])
    program, node = (os.path.abspath(path) for path in sys.argv[1:])
    missing = missing_tools()
    if missing:
        print("SKIP: missing %s (scripts/install-deps installs them)" % ", ".join(missing))
        return SKIP
    if node_port_is_taken():
        print("SKIP: something already listens on 127.0.0.1:%d" % NODE_PORT)
        return SKIP
    # CTest ends an overlong run with SIGTERM: clean up as on any other way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))

    with tempfile.TemporaryDirectory() as scratch:
        session = Session(scratch, program, node)
        try:
            run(session)
        except Failure as failure:
            print("FAIL: %s" % failure)
            print("The stand-in node logged:\n  " + "\n  ".join(session.node_lines()))
            return 1
        finally:
            session.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
