#!/usr/bin/python3
"""A stand-in ibus daemon for tests: the part of ibus's D-Bus API the toolkit's ibus plugin
talks to, on the session bus given in the environment, with one engine that types pinyin.

  standin-ibus-daemon.py --record FILE --address-file FILE

It owns org.freedesktop.IBus, makes an input context for each CreateInputContext and, once it
listens, writes the address file the plugin reads (IBUS_ADDRESS_FILE): the bus's address and
this process's id. Every message that reaches it, whatever its interface and whether it is
answered or not, is written to the record as one JSON line: its member, interface, path and
arguments, with every string and number in them gathered in "strings" and "numbers".

Its engine is the kind an input method user types Chinese with: on an input context that
has the focus it takes letter keys, keeping them, and on the space key it commits what they
spell ("nihao" becomes 你好); other keys and shortcuts it leaves to the program. As engines
that read around the caret do, it asks for the surrounding text each time a context gets the
focus.
"""

import argparse
import json
import os

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.IBus"
BUS_PATH = "/org/freedesktop/IBus"
IBUS = "org.freedesktop.IBus"
INPUT_CONTEXT = "org.freedesktop.IBus.InputContext"
IBUS_RELEASE_MASK = 1 << 30
# Control and Alt: shortcuts, which an engine leaves to the program.
IBUS_SHORTCUT_MASK = (1 << 2) | (1 << 3)
KEY_SPACE = 0x20
SPELLINGS = {"nihao": "你好", "zhongwen": "中文"}


def plain(value):
    """A D-Bus value as JSON can hold it."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (str, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, dict):
        return {str(key): plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    return repr(value)


def gathered(value, kind):
    if isinstance(value, kind) and not isinstance(value, bool):
        yield value
    elif isinstance(value, dict):
        for key, item in value.items():
            yield from gathered(key, kind)
            yield from gathered(item, kind)
    elif isinstance(value, list):
        for item in value:
            yield from gathered(item, kind)


def ibus_text(text):
    """An IBusText as the plugin reads it: its name, attachments, text and attribute list."""
    attributes = dbus.Struct(("IBusAttrList", dbus.Dictionary({}, signature="sv"),
                              dbus.Array([], signature="v")), variant_level=1)
    return dbus.Struct(("IBusText", dbus.Dictionary({}, signature="sv"), text, attributes),
                       variant_level=1)


class Recorder:
    def __init__(self, path):
        self.record = open(path, "a", encoding="utf-8")

    def __call__(self, connection, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage):
            self.write(message)
        # Recorded, each message is still answered as usual.
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    def write(self, message):
        arguments = plain(list(message.get_args_list()))
        entry = {"member": message.get_member(), "interface": message.get_interface(),
                 "path": message.get_path(), "args": arguments,
                 "strings": list(gathered(arguments, str)),
                 "numbers": list(gathered(arguments, int))}
        self.record.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self.record.flush()


class InputContext(dbus.service.Object):
    def __init__(self, connection, path):
        super().__init__(connection, path)
        self.focused = False
        self.spelling = ""

    @dbus.service.method(INPUT_CONTEXT, in_signature="uuu", out_signature="b")
    def ProcessKeyEvent(self, keyval, keycode, state):
        if not self.focused or state & IBUS_SHORTCUT_MASK:
            return False
        letter = chr(keyval) if 0x61 <= keyval <= 0x7A else None
        if letter is None and keyval != KEY_SPACE or not (letter or self.spelling):
            return False
        if state & IBUS_RELEASE_MASK:
            return True
        if letter:
            self.spelling += letter
            return True
        self.CommitText(ibus_text(SPELLINGS.get(self.spelling, self.spelling)))
        self.spelling = ""
        return True

    @dbus.service.method(INPUT_CONTEXT)
    def FocusIn(self):
        self.focused = True
        self.spelling = ""
        self.RequireSurroundingText()

    @dbus.service.method(INPUT_CONTEXT)
    def FocusOut(self):
        self.focused = False
        self.spelling = ""

    @dbus.service.method(INPUT_CONTEXT)
    def Reset(self):
        self.spelling = ""

    @dbus.service.method(INPUT_CONTEXT, in_signature="u")
    def SetCapabilities(self, capabilities):
        pass

    @dbus.service.method(INPUT_CONTEXT, in_signature="iiii")
    def SetCursorLocation(self, x, y, width, height):
        pass

    @dbus.service.method(INPUT_CONTEXT, in_signature="iiii")
    def SetCursorLocationRelative(self, x, y, width, height):
        pass

    @dbus.service.method(INPUT_CONTEXT, in_signature="vuu")
    def SetSurroundingText(self, text, cursor, anchor):
        pass

    @dbus.service.method(INPUT_CONTEXT)
    def Destroy(self):
        self.remove_from_connection()

    @dbus.service.signal(INPUT_CONTEXT, signature="v")
    def CommitText(self, text):
        pass

    @dbus.service.signal(INPUT_CONTEXT)
    def RequireSurroundingText(self):
        pass


class Daemon(dbus.service.Object):
    def __init__(self, connection):
        super().__init__(connection, BUS_PATH)
        self.contexts = []

    @dbus.service.method(IBUS, in_signature="s", out_signature="o")
    def CreateInputContext(self, client):
        path = "%s/InputContext_%d" % (BUS_PATH, len(self.contexts) + 1)
        self.contexts.append(InputContext(self.connection, path))
        return dbus.ObjectPath(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--address-file", required=True)
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    bus.add_message_filter(Recorder(options.record))
    daemon = Daemon(bus)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    written = options.address_file + ".new"
    with open(written, "w", encoding="utf-8") as address:
        address.write("IBUS_ADDRESS=%s\nIBUS_DAEMON_PID=%d\n"
                      % (os.environ["DBUS_SESSION_BUS_ADDRESS"], os.getpid()))
    os.rename(written, options.address_file)
    GLib.MainLoop().run()
    del daemon, name


if __name__ == "__main__":
    main()
