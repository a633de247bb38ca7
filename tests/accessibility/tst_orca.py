#!/usr/bin/python3
"""The real program as a blind user hears it: what the Orca screen reader speaks.

Runs alone in its own PID, mount and network namespaces (Orca refuses to start beside
another Orca, and the stand-in node takes the node's own port), and starts everything there:
a D-Bus session, an X server (Xvfb) with a window manager (openbox), the accessibility bus,
a speech-dispatcher of its own speaking through espeak-ng into ALSA's null device, the
stand-in node, the program and Orca. Keys come from xdotool; Orca's debug log, written line
by line, is the record of what it speaks ("SPEECH OUTPUT: '...'").

Usage: PYTHONPATH=tests/python tst_orca.py PROGRAM NODE
Exits 0 when every check passes, 77 (skipped) when the machine lacks a tool it needs, and 1
with the reason and what Orca said otherwise.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import alone
import tst_accessibility as bus

SKIP = 77
ALONE = "WALLET_ORCA_TEST_ALONE"
# Orca speaks within a second of a key on a quiet machine; CI shares two cores.
SPEECH_SECONDS = 20
# Orca 43 (Debian 12) and Orca 48 (Debian 13) word some things differently: a push button is
# "button" in the newer one, and a page entered is named before what it holds rather than
# as a "panel", in the same breath or on its own.
PUSH_BUTTON = r"(push )?button"
OVERVIEW_PAGE = r"^Overview( panel| Balance:|$)"
ESPEAK_MODULE = "/usr/lib/speech-dispatcher-modules/sd_espeak-ng"
OPENBOX_CONFIG = "/etc/xdg/openbox/rc.xml"
OPENBOX_WINDOW_RULE = """<applications>
  <application title="%s" type="normal"><focus>no</focus></application>
"""
# The balance the window announces as the node first answers.
START_BALANCE = r"Balance:? 12\.50000000 VELMOR\W+\[?RPC Success"
# The utterance, then the voice it is spoken in.
SPEECH_LINE = re.compile(r"SPEECH OUTPUT: '(.*?)'(?: ?\{.*\})?$")

# Orca runs from its own module with its debug log opened line-buffered: with its own
# --debug-file it buffers, and what it said last is lost when it is stopped. There is no
# braille display to look for.
ORCA_LAUNCHER = """
import runpy, sys
from orca import debug
debug.debugLevel = debug.LEVEL_INFO
debug.eventDebugLevel = debug.LEVEL_OFF
debug.debugFile = open(sys.argv[1], "w", buffering=1)
sys.argv = ["orca", "--disable", "braille", "--disable", "braille-monitor"]
runpy.run_path("/usr/bin/orca", run_name="__main__")
"""

# A session bus that starts nothing on demand: the session has no keychain service, as on a
# desktop without one, and every other service the test needs it starts itself.
SESSION_BUS_CONFIG = """\
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={scratch}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

SPEECHD_CONFIG = """\
AudioOutputMethod "alsa"
AudioALSADevice "null"
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
DefaultModule espeak-ng
DefaultLanguage "en"
"""


def missing_tools():
    missing = bus.missing_tools()
    missing += [tool for tool in ("orca", "speech-dispatcher", "openbox", "unshare", "ip")
                if shutil.which(tool) is None]
    if not os.path.exists(OPENBOX_CONFIG):
        missing.append(OPENBOX_CONFIG)
    if not os.access(ESPEAK_MODULE, os.X_OK):
        missing.append(ESPEAK_MODULE)
    return missing


class Speech:
    """What Orca has spoken so far, read from its debug log."""

    def __init__(self, path, session):
        self.path = path
        self.session = session

    def utterances(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as log:
                return [match.group(1) for match in map(SPEECH_LINE.search, log) if match]
        except FileNotFoundError:
            return []

    def mark(self):
        return len(self.utterances())

    def since(self, mark):
        return self.utterances()[mark:]

    def wait_until_quiet(self, what, quiet_seconds=1.5):
        """Waits until Orca has said nothing new for a while: it has caught up with events."""
        heard = {"count": -1, "since": time.monotonic()}

        def quiet():
            count = self.mark()
            if count != heard["count"]:
                heard.update(count=count, since=time.monotonic())
            return time.monotonic() - heard["since"] >= quiet_seconds
        self.session.wait_for("Orca to catch up with %s" % what, quiet, SPEECH_SECONDS)

    def wait_until_idle(self, quiet=0.3, seconds=SPEECH_SECONDS):
        """Waits until Orca has written nothing to its log for a moment: it has handled what
        came before and will answer the next key at once."""
        deadline = time.monotonic() + seconds
        size, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            now_size = os.path.getsize(self.path)
            if now_size != size:
                size, since = now_size, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
            time.sleep(0.05)

    def wait_for(self, what, pattern, since, seconds=SPEECH_SECONDS):
        """Waits until Orca speaks something matching pattern after the mark."""
        expected = re.compile(pattern)
        try:
            return self.session.wait_for(
                "Orca to speak %s" % what,
                lambda: next((said for said in self.since(since) if expected.search(said)),
                             None), seconds)
        except bus.Failure as failure:
            raise bus.Failure("%s; it said %r" % (failure, self.since(since)))


class OrcaSession(bus.Session):
    """The accessibility test's session with a window manager, speech and Orca added."""

    def start(self):
        self.start_session_bus()
        self.start_x_server()
        self.spawn(["openbox", "--config-file", self.window_manager_config()],
                   env=self.environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.start_accessibility_bus()
        self.start_speech()
        self.start_node()
        self.start_orca()
        self.start_program()

    def window_manager_config(self):
        """The desktop's own configuration, except that the program's window opens without
        the keyboard: the test gives it the keyboard once the node's first answer is in."""
        with open(OPENBOX_CONFIG) as default:
            config = default.read()
        path = os.path.join(self.scratch, "openbox-rc.xml")
        with open(path, "w") as rc:
            rc.write(config.replace("<applications>", OPENBOX_WINDOW_RULE % bus.WINDOW_TITLE, 1))
        return path

    def start_session_bus(self):
        config = os.path.join(self.scratch, "session-bus.conf")
        with open(config, "w") as conf:
            conf.write(SESSION_BUS_CONFIG.format(scratch=self.scratch))
        self.export("DBUS_SESSION_BUS_ADDRESS", self.spawn_announcing(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address={fd}"]))

    def start_speech(self):
        config = os.path.join(self.scratch, "speech")
        os.makedirs(os.path.join(config, "modules"))
        with open(os.path.join(config, "speechd.conf"), "w") as conf:
            conf.write(SPEECHD_CONFIG)
        open(os.path.join(config, "modules", "espeak-ng.conf"), "w").close()
        socket_path = os.path.join(self.scratch, "speechd.sock")
        # Its pid file goes under its cache: one in the account's own would make it take a
        # run beside this one, in other namespaces, for itself already running, and quit.
        self.spawn(["speech-dispatcher", "--run-single", "--timeout", "0",
                    "--config-dir", config, "--communication-method", "unix_socket",
                    "--socket-path", socket_path, "--log-dir", config],
                   env=dict(self.environment, XDG_CACHE_HOME=os.path.join(config, "cache")),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for("speech-dispatcher's socket", lambda: os.path.exists(socket_path))
        # Orca speaks through this one, never one started on demand beside it.
        self.environment["SPEECHD_ADDRESS"] = "unix_socket:" + socket_path

    def stop_node(self):
        node = next(process for process in self.processes if process.args[0] == self.node_path)
        node.terminate()
        node.wait(10)

    def start_orca(self):
        version = subprocess.run(["orca", "--version"], capture_output=True, text=True).stdout
        self.orca_version = int(re.match(r"\D*(\d+)", version).group(1))
        home = os.path.join(self.scratch, "orca-home")
        runtime = os.path.join(self.scratch, "orca-runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.speech = Speech(os.path.join(self.scratch, "orca-debug.log"), self)
        environment = dict(self.environment, HOME=home,
                           XDG_CONFIG_HOME=os.path.join(home, ".config"),
                           XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                           XDG_RUNTIME_DIR=runtime)
        self.spawn([sys.executable, "-c", ORCA_LAUNCHER, self.speech.path], env=environment,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.speech.wait_for("that it is on", r"Screen reader on", 0, bus.WAIT_SECONDS)


class Checks(bus.Checks):
    """Each check starts from a control it puts the focus on, presses keys as a listener does
    and asserts what Orca speaks; a check that fails leaves the others to run."""

    def __init__(self, session):
        super().__init__(session)
        self.speech = session.speech

    def press_and_hear(self, keys, what, pattern):
        mark = self.speech.mark()
        self.session.press_keys(*keys)
        return self.speech.wait_for(what, pattern, mark)

    def focus(self, role, name, spoken):
        accessible = self.control(role, name)
        check = bus.check
        check(accessible, "no %s named %r" % (bus.role_name(role), name))
        if bus.has_state(accessible, bus.pyatspi.STATE_FOCUSED):
            return accessible
        mark = self.speech.mark()
        accessible.queryComponent().grabFocus()
        self.speech.wait_for("%s on focus" % name, spoken, mark)
        return accessible

    def show_the_send_page(self):
        bus.press(self.control(bus.pyatspi.ROLE_PAGE_TAB, "Send"), "Press")
        address = self.control(bus.pyatspi.ROLE_TEXT, "Recipient address")
        self.wait_for("the Send page", lambda: bus.has_state(address, bus.pyatspi.STATE_SHOWING))

    def the_start_is_heard(self):
        """The slowest start: the window shows, and the node's balance is in before the
        keyboard comes to it. Its name and focus are heard first all the same, the balance
        after them, so that a key pressed during the long balance cuts off only that."""
        self.wait_for("the start's balance in the window",
                      lambda: self.control(bus.pyatspi.ROLE_LABEL, bus.BALANCE_NAME) is not None)
        # As a listener switching to it would, through the window manager.
        window = self.session.xdotool("search", "--onlyvisible", "--name",
                                      "^%s$" % bus.WINDOW_TITLE).split()[0]
        self.session.xdotool("windowactivate", "--sync", window)
        self.speech.wait_for("the balance as the program starts", START_BALANCE, 0)
        self.wait_for("the focus in the window",
                      lambda: self.focused_in(self.window) is not None)
        # The innermost: a page tab list holds the focus its tab widget reports too.
        focused = [accessible for accessible in bus.descendants(self.window)
                   if bus.has_state(accessible, bus.pyatspi.STATE_FOCUSED)][-1]
        self.speech.wait_until_quiet("the start")
        said = self.speech.utterances()

        def first(pattern):
            return next((index for index, utterance in enumerate(said)
                         if re.search(pattern, utterance)), len(said))
        name = first(r"^%s\b" % re.escape(bus.WINDOW_TITLE))
        focus = first(r"\b%s\b" % re.escape(focused.name))
        bus.check(name <= focus < first(START_BALANCE),
                  "the window's name and its focus (%s) were not spoken before the balance: %r"
                  % (bus.describe(focused), said))

    def tab_speaks_each_control_by_name_and_role(self):
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PAGE_TAB_LIST, "Send", r"page tab")
        mark = self.speech.mark()
        self.focus(bus.pyatspi.ROLE_TEXT, "Recipient address", r"Recipient address.*\btext\b")
        # Entering a page names it; the field's text is read whole.
        self.speech.wait_for("the Send page by its name", r"^Send panel", mark)
        self.speech.wait_for("the address field's whole text", r"^Address( selected)?\.?$", mark)
        for name, role in (("Amount", "spin button"), ("Send", PUSH_BUTTON),
                           ("Activity log", "text"), ("Send", "page tab")):
            self.press_and_hear(["Tab"], "%s %s" % (name, role),
                                r"\b%s\b.*\b%s\b" % (re.escape(name), role))
        self.press_and_hear(["Left"], "the Overview tab", r"^Overview page tab")
        self.press_and_hear(["Right"], "the Send tab", r"^Send page tab")
        # Orca's Where Am I: the place among the three tabs.
        self.press_and_hear(["KP_Enter"], "the Send tab as the second of three", r"^2 of 3\.?$")

    def balance_is_heard_on_the_overview_tab(self):
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PAGE_TAB_LIST, "Send", r"page tab")
        balance = self.control(bus.pyatspi.ROLE_LABEL, bus.BALANCE_NAME)
        self.session.press_keys("Left")
        self.wait_for("the Overview page", lambda: bus.has_state(balance, bus.pyatspi.STATE_SHOWING))
        # Orca 43 gives the role; Orca 48 gives the description, what the figure means.
        said = self.heard_through(["Tab"], "the balance as a label",
                                  r"Balance:? 12\.50000000 VELMOR.*"
                                  r"(\blabel\b|balance as the node reports it)")
        bus.check(any(re.search(OVERVIEW_PAGE, utterance) for utterance in said),
                  "the Overview page was not named on the way to the balance: %r" % said)
        balances = [utterance for utterance in said if re.search(r"12\.50000000", utterance)]
        bus.check(len(balances) == 1, "the balance was spoken %d times on Tab: %r"
                  % (len(balances), said))

    def an_error_is_heard_with_the_focus_on_send(self):
        self.show_the_send_page()
        send = self.focus(bus.pyatspi.ROLE_PUSH_BUTTON, "Send", r"\bSend\b.*" + PUSH_BUTTON)
        self.session.stop_node()
        self.press_and_hear(["space"], "the error line", r"RPC Node Error.*Connection refused")
        bus.check(bus.has_state(send, bus.pyatspi.STATE_FOCUSED),
                  "the focus left the Send button; it is on %s" % bus.describe(
                      next((accessible for accessible in bus.descendants(self.window)
                            if bus.has_state(accessible, bus.pyatspi.STATE_FOCUSED)), None)))

    def a_password_typed_and_deleted_is_never_spoken(self):
        opened = self.speech.mark()
        bus.press(self.control(bus.pyatspi.ROLE_MENU_ITEM, "Node credentials…"))
        dialog = self.wait_for("the credentials dialog", self.dialog)
        self.session.focus_window(bus.DIALOG_TITLE)
        # Until Orca has taken in the dialog, then the field's focus, it echoes a key as typed
        # outside a password field: no key is pressed before.
        self.speech.wait_for("the dialog", r"Node credentials\W*dialog", opened)
        password = bus.find(dialog, bus.pyatspi.ROLE_PASSWORD_TEXT, "RPC password:")
        password.queryComponent().grabFocus()
        self.wait_for("the focus in the password field",
                      lambda: bus.has_state(password, bus.pyatspi.STATE_FOCUSED))
        self.speech.wait_until_quiet("the focus in the password field")
        mark = self.speech.mark()
        self.session.xdotool("type", "--delay", "100", bus.PASSWORD)
        self.wait_for("the typed password in the field",
                      lambda: password.queryText().characterCount == len(bus.PASSWORD))
        self.session.press_keys("ctrl+a", "BackSpace")
        self.wait_for("the password deleted", lambda: password.queryText().characterCount == 0)
        # Orca speaks in the order the events came: once Tab is answered, all is said.
        self.press_and_hear(["Tab"], "the next control after the password",
                            r"Remember the password")
        said = self.speech.since(mark)
        self.session.press_keys("Escape")
        self.wait_for("the dialog to close on Escape", lambda: not self.dialog())
        typed = set(bus.PASSWORD.lower())
        spoken = [utterance for utterance in said if utterance.strip().lower() in typed
                  or bus.PASSWORD.lower() in utterance.lower()]
        bus.check(not spoken, "Orca spoke the password: %r of %r" % (spoken, said))

    def moving_by_word_in_the_address_field_keeps_the_program_answering(self):
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_TEXT, "Recipient address", r"Recipient address")
        self.session.press_keys("End", "ctrl+Left")
        self.press_and_hear(["Tab"], "the amount field after End, Ctrl+Left",
                            r"\bAmount\b.*spin button")


    # ---- what a listener hears at each step of a task -------------------------------------

    def heard_through(self, keys, what, last):
        """Presses keys and returns what Orca said after them, up to and including the first
        utterance matching last."""
        mark = self.speech.mark()
        self.session.press_keys(*keys)
        self.speech.wait_for(what, last, mark)
        said = self.speech.since(mark)
        return said[:next(index for index, utterance in enumerate(said)
                          if re.search(last, utterance)) + 1]

    def a_field_is_named_first_and_read_once(self):
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PAGE_TAB_LIST, "Send", r"page tab")
        said = self.heard_all_through(["Tab"], "the address field's description",
                                      r"The node address the coins go to")
        self.check_named_first_and_read_once(said, r"\bRecipient address\b.*\btext\b",
                                             r"\bAddress\b")
        said = self.heard_all_through(["Tab"], "the amount field's description",
                                      r"How many VELMOR to send")
        self.check_named_first_and_read_once(said, r"\bAmount\b.*spin button", r"0\.00")
        said = self.heard_all_through(["Tab"], "the Send button", r"\bSend\b.*" + PUSH_BUTTON)
        self.check_named_first_and_read_once(said, r"\bSend\b.*" + PUSH_BUTTON, r"\bSend\b")

    def heard_all_through(self, keys, what, last):
        """What Orca said after keys, up to the first utterance matching last and until it
        fell quiet: what a selection told late would add comes after the field's own words."""
        mark = self.speech.mark()
        self.heard_through(keys, what, last)
        self.speech.wait_until_quiet(what)
        return self.speech.since(mark)

    @staticmethod
    def check_named_first_and_read_once(said, name, content):
        # Tab selects a field's text: "selected" may follow its content, and nothing else of
        # the selection is said, neither on the way in nor on the way out.
        named = [index for index, utterance in enumerate(said) if re.search(name, utterance)]
        read = [index for index, utterance in enumerate(said) if re.search(content, utterance)]
        bus.check(len(named) == 1 and len(read) == 1 and named[0] <= read[0],
                  "the field's name (%s) was not spoken once before its content (%s), once: %r"
                  % (name, content, said))
        selection = [index for index, utterance in enumerate(said)
                     if re.search(r"\b(un)?selected\b", utterance)]
        bus.check(all(index == read[0] and re.search(r"\bselected\.?$", said[index])
                      for index in selection),
                  "a field was entered or left with its selection spoken apart from its "
                  "content: %r" % said)

    def typing_after_tab_replaces_the_address(self):
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PAGE_TAB_LIST, "Send", r"page tab")
        address = self.control(bus.pyatspi.ROLE_TEXT, "Recipient address")
        before = bus.text_of(address)
        self.press_and_hear(["Tab"], "the address field", r"\bRecipient address\b")
        self.session.press_keys("x")
        self.wait_for("the x typed after Tab", lambda: "x" in bus.text_of(address))
        typed = bus.text_of(address)
        address.queryEditableText().setTextContents(before)
        bus.check(typed == "x", "Tab then x left %r in the address field" % typed)

    def close_a_dialog_left_open(self):
        """A check that failed may leave the dialog open; the next starts without it."""
        if self.dialog() is not None:
            self.session.press_keys("Escape")
            self.wait_for("the dialog left open to close", lambda: not self.dialog())

    def open_the_menu_by_keys(self):
        # Giving the keyboard again to a window that has it makes the toolkit close the menu
        # it is opening.
        self.wait_for("the window to be active",
                      lambda: bus.has_state(self.window, bus.pyatspi.STATE_ACTIVE))
        self.session.press_keys("alt+s")
        self.wait_for("the Settings menu", self.menu_item_showing)

    def open_the_dialog_by_keys(self):
        self.open_the_menu_by_keys()
        self.session.press_keys("c")
        return self.wait_for("the credentials dialog", self.dialog)

    def alt_s_opens_the_menu_every_time(self):
        """The Alt of Alt+S reaches the program only once Orca has answered for it, after the
        shortcut opened the menu; it used to close the menu again, now and then."""
        self.close_a_dialog_left_open()
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PAGE_TAB_LIST, "Send", r"page tab")
        missed = []
        for press in range(20):
            self.open_the_menu_by_keys()
            # A menu closed again went within 30 ms; Orca has long handled the keys by now.
            self.speech.wait_until_idle()
            if not self.menu_item_showing():
                missed.append(press)
                continue
            self.session.press_keys("Escape")
            self.wait_for("the menu to close", lambda: not self.menu_item_showing())
        bus.check(not missed, "Alt+S left no menu open at presses %r of 20" % missed)

    def menu_item_showing(self):
        item = bus.find(self.application, bus.pyatspi.ROLE_MENU_ITEM, "Node credentials…")
        return item is not None and bus.has_state(item, bus.pyatspi.STATE_SHOWING)

    def focused_in(self, root):
        return next((accessible for accessible in bus.descendants(root)
                     if bus.has_state(accessible, bus.pyatspi.STATE_FOCUSED)), None)

    def wait_for_focus_on(self, role, name, spoken, since):
        try:
            self.wait_for("the focus on the %s %r" % (bus.role_name(role), name),
                          lambda: (lambda focused: focused is not None and focused.getRole() == role
                                   and focused.name == name)(self.focused_in(self.window)))
        except bus.Failure as failure:
            raise bus.Failure("%s; it is on %s" % (failure, bus.describe(self.focused_in(self.window))))
        self.speech.wait_for("the %s %r as the focus returns" % (bus.role_name(role), name),
                             spoken, since)

    def where_am_i_gives_the_tab_reached_by_tab_its_place(self):
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_TEXT, "Activity log", r"Activity log")
        self.press_and_hear(["Tab"], "the tab bar", r"\bSend page tab\b")
        self.press_and_hear(["KP_Enter"], "the Send tab as the second of three", r"^2 of 3\.?$")

    def the_dialog_outcome_is_heard_without_a_keychain(self):
        self.close_a_dialog_left_open()
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PUSH_BUTTON, "Send", r"\bSend\b.*" + PUSH_BUTTON)
        dialog = self.open_the_dialog_by_keys()
        self.press_and_hear(["Tab", "Tab", "space"], "the box ticked", r"\bchecked\b")
        self.press_and_hear(["Return"], "that no keychain can remember the password",
                            r"No keychain service is available, so the password cannot be "
                            r"remembered\. Press OK to use it until the program closes")
        bus.check(self.dialog() is not None, "the dialog closed")
        # Found again later: Where Am I and flat review read the dialog's description.
        bus.check("No keychain service is available" in dialog.description,
                  "the dialog's description is %r" % dialog.description)
        mark = self.speech.mark()
        self.session.press_keys("Escape")
        self.wait_for("the dialog to close on Escape", lambda: not self.dialog())
        self.wait_for_focus_on(bus.pyatspi.ROLE_PUSH_BUTTON, "Send", r"\bSend\b", mark)

    def no_shortcut_types_into_a_field(self):
        self.close_a_dialog_left_open()
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_TEXT, "Recipient address", r"Recipient address")
        dialog = self.open_the_dialog_by_keys()
        user_name = bus.find(dialog, bus.pyatspi.ROLE_TEXT, "RPC user name:")
        self.wait_for("the focus in the user name field",
                      lambda: bus.has_state(user_name, bus.pyatspi.STATE_FOCUSED))
        # Browse belongs to the other source; what follows it shows when it was handled.
        self.session.press_keys("alt+b", "x")
        self.wait_for("the x typed after Alt+B", lambda: "x" in bus.text_of(user_name))
        typed = bus.text_of(user_name)
        bus.check(typed == "x", "Alt+B then x left %r in the user name field" % typed)
        self.session.press_keys("alt+shift+x", "y")
        self.wait_for("the y typed after Alt+Shift+X", lambda: "y" in bus.text_of(user_name))
        typed = bus.text_of(user_name)
        bus.check(typed == "xy", "Alt+Shift+X then y left %r in the user name field" % typed)

    def escape_from_the_dialog_returns_to_the_control(self):
        self.close_a_dialog_left_open()
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_TEXT, "Recipient address", r"Recipient address")
        opened = self.speech.mark()
        self.open_the_dialog_by_keys()
        # As a listener does, Escape waits for the dialog to be heard.
        self.speech.wait_for("the dialog's first field", r"RPC user name", opened)
        mark = self.speech.mark()
        self.session.press_keys("Escape")
        self.wait_for("the dialog to close on Escape", lambda: not self.dialog())
        self.wait_for_focus_on(bus.pyatspi.ROLE_TEXT, "Recipient address",
                               r"\bRecipient address\b", mark)

    def one_escape_after_f10_returns_the_focus(self):
        self.close_a_dialog_left_open()
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_TEXT, "Recipient address", r"Recipient address")
        self.press_and_hear(["F10"], "the Settings menu", r"\bSettings\b")
        self.wait_for("the Settings menu", self.menu_item_showing)
        mark = self.speech.mark()
        self.session.press_keys("Escape")
        self.wait_for_focus_on(bus.pyatspi.ROLE_TEXT, "Recipient address",
                               r"\bRecipient address\b", mark)

    def where_am_i_gives_each_source_its_place(self):
        """The two sources are one group of radio buttons: "1 of 2" and "2 of 2". Orca 48 counts
        the radio buttons beside the one asked about; Orca 43 counts only what a member-of
        relation names, which the toolkit's bridge cannot report, and gives no place at all.
        Whichever it is, a place given is the right one."""
        self.close_a_dialog_left_open()
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_TEXT, "Recipient address", r"Recipient address")
        dialog = self.open_the_dialog_by_keys()
        sources = [bus.find(dialog, bus.pyatspi.ROLE_RADIO_BUTTON, name) for name in bus.SOURCES]
        self.wait_for("the focus in the user name field", lambda: bus.has_state(
            bus.find(dialog, bus.pyatspi.ROLE_TEXT, "RPC user name:"), bus.pyatspi.STATE_FOCUSED))
        self.speech.wait_until_quiet("the dialog")
        try:
            for keys, source, place in ((["shift+Tab"], sources[0], "1 of 2"),
                                        (["Down"], sources[1], "2 of 2")):
                self.check_place_where_am_i_gives(keys, source, place)
        finally:
            self.close_a_dialog_left_open()

    def check_place_where_am_i_gives(self, keys, source, place):
        self.press_and_hear(keys, source.name, r"^%s\b" % re.escape(source.name))
        self.wait_for("the focus on %s" % source.name,
                      lambda: bus.has_state(source, bus.pyatspi.STATE_FOCUSED))
        self.speech.wait_until_idle()
        # Orca 48 gives the place last, after the shortcut: all it says is waited for.
        mark = self.speech.mark()
        self.session.press_keys("KP_Enter")
        self.speech.wait_for("Where Am I on %s" % source.name, r"\bradio button\b", mark)
        self.speech.wait_until_quiet("Where Am I on %s" % source.name)
        said = self.speech.since(mark)
        places = [found for utterance in said for found in re.findall(r"\d+ of \d+", utterance)]
        expected = [place] if self.session.orca_version >= 48 else []
        bus.check(places == expected, "Where Am I on %r gave the places %r, not %r: %r"
                  % (source.name, places, expected, said))

    def each_word_is_read_as_ctrl_left_reaches_it(self):
        self.show_the_send_page()
        address = self.focus(bus.pyatspi.ROLE_TEXT, "Recipient address", r"Recipient address")
        address.queryEditableText().setTextContents("pay to my friend now")
        self.wait_for("the words in the address field",
                      lambda: bus.text_of(address) == "pay to my friend now")
        # Orca, when busy, may still be reading the field from the step before.
        self.speech.wait_until_quiet("the address field")
        self.session.press_keys("End")
        self.wait_for("the caret at the end",
                      lambda: address.queryText().caretOffset == len("pay to my friend now"))
        # Ctrl is held down across the moves, as a person holds it. Released before the screen
        # reader has seen the caret move, the move would be read as one by character: the
        # toolkit hands each key to the program only once the screen reader has answered it,
        # and the release overtakes it.
        read = []
        self.session.xdotool("keydown", "ctrl")
        try:
            for _ in range(5):
                self.speech.wait_until_idle()
                mark = self.speech.mark()
                self.session.press_keys("Left")
                said = self.speech.wait_for("a word after Ctrl+Left",
                                            r"^(?!(left |right )?control)\w", mark)
                read.append(said.strip())
        finally:
            self.session.xdotool("keyup", "ctrl")
        bus.check(read == ["now", "friend", "my", "to", "pay"],
                  "Ctrl+Left from the end of 'pay to my friend now' read %r" % read)

    # ---- the traps a listener met, each where it used to be ----------------------------

    def ctrl_tab_onto_the_send_page_replaces_the_address(self):
        self.close_a_dialog_left_open()
        overview = self.control(bus.pyatspi.ROLE_PAGE_TAB, "Overview")
        bus.press(overview, "Press")
        balance = self.control(bus.pyatspi.ROLE_LABEL, bus.BALANCE_NAME)
        self.wait_for("the Overview page", lambda: bus.has_state(balance, bus.pyatspi.STATE_SHOWING))
        self.focus(bus.pyatspi.ROLE_LABEL, bus.BALANCE_NAME, r"Balance")
        address = self.control(bus.pyatspi.ROLE_TEXT, "Recipient address")
        before = bus.text_of(address)
        # Orca still busy with the balance's focus may pass over the page change's.
        self.speech.wait_until_idle()
        said = self.heard_all_through(["ctrl+Tab"], "the address field",
                                      r"The node address the coins go to")
        self.session.press_keys("x")
        self.wait_for("the x typed after Ctrl+Tab", lambda: "x" in bus.text_of(address))
        typed = bus.text_of(address)
        address.queryEditableText().setTextContents(before)
        bus.check(typed == "x", "Ctrl+Tab then x left %r in the address field" % typed)
        bus.check(any(utterance.rstrip(".") == before + " selected" for utterance in said),
                  "Ctrl+Tab did not say the address is selected: %r" % said)

    def the_page_tab_says_its_page_is_empty(self):
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PAGE_TAB_LIST, "Send", r"page tab")
        mark = self.speech.mark()
        self.press_and_hear(["Right"], "the empty page's tab", r"^Page page tab")
        self.speech.wait_for("that the page is empty", r"This page is empty", mark)
        self.press_and_hear(["Left"], "the Send tab", r"^Send page tab")

    def the_password_field_says_what_it_shows(self):
        """Moving in the password field says the mask, as many as it holds, not "blank"; a
        password kept for the run is told as the field shows it, by its notice."""
        self.close_a_dialog_left_open()
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PUSH_BUTTON, "Send", r"\bSend\b.*" + PUSH_BUTTON)
        dialog = self.open_the_dialog_by_keys()
        password = bus.find(dialog, bus.pyatspi.ROLE_PASSWORD_TEXT, "RPC password:")
        self.wait_for("the focus in the user name field", lambda: bus.has_state(
            bus.find(dialog, bus.pyatspi.ROLE_TEXT, "RPC user name:"), bus.pyatspi.STATE_FOCUSED))
        self.speech.wait_until_quiet("the dialog")
        self.press_and_hear(["Tab"], "the password field", r"RPC password")
        self.speech.wait_until_quiet("the password field")
        self.session.xdotool("type", "--delay", "100", "kept")
        self.wait_for("the typed password in the field",
                      lambda: password.queryText().characterCount == 4)
        self.speech.wait_until_quiet("the typing")
        for key in ("Left", "Home", "Right"):
            said = self.heard_through([key], "the character after %s" % key,
                                      r"black circle|\u25cf|\bblank\b")
            bus.check(not re.search(r"\bblank\b", said[-1]),
                      "%s in the password field said %r" % (key, said))
        self.press_and_hear(["Tab", "space"], "the box ticked", r"\bchecked\b")
        self.press_and_hear(["Return"], "that no keychain can remember the password",
                            r"No keychain service is available")
        self.session.press_keys("Return")
        self.wait_for("the dialog to close on OK", lambda: not self.dialog())
        dialog = self.open_the_dialog_by_keys()
        self.wait_for("the focus in the user name field", lambda: bus.has_state(
            bus.find(dialog, bus.pyatspi.ROLE_TEXT, "RPC user name:"), bus.pyatspi.STATE_FOCUSED))
        self.speech.wait_until_quiet("the dialog")
        said = self.heard_all_through(["Tab"], "the password field", r"RPC password")
        bus.check(any("Unchanged; type to replace it" in utterance for utterance in said),
                  "the kept password was not told: %r" % said)
        self.close_a_dialog_left_open()

    def the_dialog_speaks_its_focus_first_and_chosen_sources(self):
        """The dialog's focused field comes first and its explanation once, after it; a source
        chosen by its shortcut is heard chosen."""
        self.close_a_dialog_left_open()
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PUSH_BUTTON, "Send", r"\bSend\b.*" + PUSH_BUTTON)
        self.open_the_menu_by_keys()
        self.speech.wait_until_idle()
        mark = self.speech.mark()
        self.session.press_keys("c")
        dialog = self.wait_for("the credentials dialog", self.dialog)
        self.speech.wait_for("the user name field", r"RPC user name", mark)
        self.speech.wait_until_quiet("the dialog")
        said = self.speech.since(mark)
        field = next(index for index, utterance in enumerate(said)
                     if "RPC user name" in utterance)
        explained = [index for index, utterance in enumerate(said)
                     if "your node expects" in utterance]
        bus.check(len(explained) == 1 and explained[0] >= field,
                  "the dialog's explanation was not said once after its focus: %r" % said)
        # The button takes the focus chosen, and its click moves the focus to its field a
        # tenth of a second later: Orca, when busy, reads only the field. Whatever it reads of
        # the button says it is chosen.
        fields = (("Node credentials file", bus.pyatspi.ROLE_TEXT),
                  ("RPC user name:", bus.pyatspi.ROLE_TEXT))
        try:
            for key, (field_name, role) in zip(("alt+r", "alt+e"), fields):
                field_reached = bus.find(dialog, role, field_name)
                said = self.heard_all_through([key], field_name, re.escape(field_name))
                self.wait_for("the focus in %s" % field_name, lambda: bus.has_state(
                    field_reached, bus.pyatspi.STATE_FOCUSED))
                bus.check(not any("not selected" in utterance for utterance in said),
                          "%s said the choice it made is not selected: %r" % (key, said))
        finally:
            self.close_a_dialog_left_open()

    def ctrl_q_quits_from_the_settings_menu(self):
        self.close_a_dialog_left_open()
        self.show_the_send_page()
        self.focus(bus.pyatspi.ROLE_PUSH_BUTTON, "Send", r"\bSend\b.*" + PUSH_BUTTON)
        self.open_the_menu_by_keys()
        self.press_and_hear(["Down"], "Quit", r"^Quit\b")
        self.speech.wait_until_idle()
        # Not Where Am I (Keypad Enter) for the item's key: Orca 48 hands that key on, and the
        # menu takes it as Enter and quits.
        self.session.press_keys("Escape")
        self.wait_for("the menu to close", lambda: not self.menu_item_showing())
        self.session.press_keys("ctrl+q")
        deadline = time.monotonic() + SPEECH_SECONDS
        while self.session.program.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        bus.check(self.session.program.poll() == 0,
                  "Ctrl+Q left the program %s" % ("running" if self.session.program.poll() is None
                                                  else "ended with %s" % self.session.program.returncode))


def run(session):
    """Runs every check and returns the failures, each with its check's name."""
    session.start()
    checks = Checks(session)
    failures = []
    # The freeze comes last: on a program that hangs, nothing after it could pass.
    for check in (checks.the_start_is_heard,
                  checks.tab_speaks_each_control_by_name_and_role,
                  checks.balance_is_heard_on_the_overview_tab,
                  checks.an_error_is_heard_with_the_focus_on_send,
                  checks.a_password_typed_and_deleted_is_never_spoken,
                  checks.a_field_is_named_first_and_read_once,
                  checks.typing_after_tab_replaces_the_address,
                  checks.where_am_i_gives_the_tab_reached_by_tab_its_place,
                  checks.the_dialog_outcome_is_heard_without_a_keychain,
                  checks.no_shortcut_types_into_a_field,
                  checks.escape_from_the_dialog_returns_to_the_control,
                  checks.one_escape_after_f10_returns_the_focus,
                  checks.where_am_i_gives_each_source_its_place,
                  checks.each_word_is_read_as_ctrl_left_reaches_it,
                  checks.ctrl_tab_onto_the_send_page_replaces_the_address,
                  checks.the_page_tab_says_its_page_is_empty,
                  checks.the_password_field_says_what_it_shows,
                  checks.the_dialog_speaks_its_focus_first_and_chosen_sources,
                  checks.alt_s_opens_the_menu_every_time,
                  checks.moving_by_word_in_the_address_field_keeps_the_program_answering,
                  # Ends the program: last.
                  checks.ctrl_q_quits_from_the_settings_menu):
        try:
            check()
        except bus.Failure as failure:
            failures.append("%s: %s" % (check.__name__, failure))
    return failures


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: %s PROGRAM NODE" % sys.argv[0])
    program, node = (os.path.abspath(path) for path in sys.argv[1:])
    missing = missing_tools()
    if missing:
        print("SKIP: missing %s (scripts/install-deps installs them)" % ", ".join(missing))
        return SKIP
    outcome = alone.outcome_unless_alone(ALONE, __file__, SKIP)
    if outcome is not None:
        return outcome
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    with tempfile.TemporaryDirectory() as scratch:
        session = OrcaSession(scratch, program, node)
        started = time.monotonic()
        try:
            failures = run(session)
        except bus.Failure as failure:
            failures = ["starting: %s" % failure]
        finally:
            session.close()
        if failures:
            print("\n".join("FAIL: " + failure for failure in failures))
            print("The stand-in node logged:\n  " + "\n  ".join(session.node_lines()))
            if hasattr(session, "speech"):
                print("Orca said:\n  " + "\n  ".join(session.speech.utterances()))
            return 1
        print("PASS in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
