#!/usr/bin/python3
"""A stand-in desktop keychain for tests: the small part of the Secret Service D-Bus API a
password store, lookup and removal go through, with a plain (unencrypted) session, on the
session bus given in the environment. It answers every lookup after --delay seconds (never,
with --delay -1), so a test can play a keyring that waits for its user to unlock it.

--remember TEXT starts it holding TEXT as the wallet's remembered password. With --locked
it starts locked, as gnome-keyring does once its collection is locked: searches list the
entry among the locked items, its secret cannot be read nor the entry deleted, nothing can
be stored, and every unlock prompt is dismissed, until it gets SIGUSR1 (the user unlocks
it). The Secret Service's Lock call locks it again. With --refuse it refuses every search
and store; without --take-stores, every store; --refusal TEXT is what it says when it
refuses. With --bare-items, as a faulty keychain, its entries list no attributes. Each lookup, store and removal is written to
standard output as one line, for the test to read.
"""

import argparse
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
SESSION = "org.freedesktop.Secret.Session"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPERTIES = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
LOGIN = ROOT + "/collection/login"
DEFAULT = ROOT + "/aliases/default"
# As QtKeychain writes it.
WALLET_ENTRY = {"xdg:schema": "org.qt.keychain", "user": "node-rpc-password", "server": "rivedediza-duza",
                "type": "plaintext"}


def say(line):
    print(line, flush=True)


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class IsLocked(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class AccessDenied(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class WithProperties(dbus.service.Object):
    """An object whose properties() are read through the standard properties interface."""

    def properties(self):
        return {}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


class Item(WithProperties):
    def __init__(self, keychain, number, attributes, secret):
        self.path = "%s/%d" % (LOGIN, number)
        super().__init__(keychain.connection, self.path)
        self.keychain = keychain
        self.attributes = dict(attributes)
        self.secret = bytes(secret)

    def properties(self):
        listed = {"Label": "", "Locked": self.keychain.locked, "Created": dbus.UInt64(0),
                  "Modified": dbus.UInt64(0)}
        if not self.keychain.bare_items:
            listed["Attributes"] = dbus.Dictionary(self.attributes, signature="ss")
        return listed

    @dbus.service.method(ITEM, out_signature="o")
    def Delete(self):
        if self.keychain.locked:
            raise IsLocked("the collection is locked")
        self.keychain.forget(self)
        say("removed")
        return dbus.ObjectPath("/")

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return self.keychain.secret_struct(session, self.secret)


class Collection(WithProperties):
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, keychain):
        super().__init__(keychain.connection, LOGIN)
        # libsecret stores through the default collection's alias.
        self.add_to_connection(keychain.connection, DEFAULT)
        self.keychain = keychain

    def properties(self):
        return {"Items": dbus.Array([i.path for i in self.keychain.items], signature="o"),
                "Label": "Login", "Locked": self.keychain.locked, "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0)}

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        if self.keychain.refusing or not self.keychain.stores:
            raise AccessDenied(self.keychain.refusal)
        if self.keychain.locked:
            raise IsLocked("Cannot create an item in a locked collection")
        attributes = properties.get(ITEM + ".Attributes", {})
        item = self.keychain.store(attributes, secret[2], replace)
        say("stored " + bytes(secret[2]).decode("utf-8", "replace"))
        return dbus.ObjectPath(item.path), dbus.ObjectPath("/")

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array([i.path for i in self.keychain.matching(attributes)], signature="o")


class DismissedPrompt(dbus.service.Object):
    """An unlock prompt nobody can answer: it is dismissed as soon as it is shown."""

    @dbus.service.method(PROMPT, in_signature="s")
    def Prompt(self, window_id):
        GLib.idle_add(self.dismiss)

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        GLib.idle_add(self.dismiss)

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass

    def dismiss(self):
        self.Completed(True, dbus.Array([], signature="o", variant_level=1))
        self.remove_from_connection()
        return False


class Session(dbus.service.Object):
    @dbus.service.method(SESSION)
    def Close(self):
        self.remove_from_connection()


class Keychain(WithProperties):
    def __init__(self, connection, delay, locked, refusing, stores):
        super().__init__(connection, ROOT)
        self.stores = stores
        self.delay = delay
        self.locked = locked
        self.refusing = refusing
        self.refusal = "the keychain refuses"
        self.bare_items = False
        self.prompts = 0
        self.items = []
        self.numbers = 0
        self.sessions = 0
        self.collection = Collection(self)

    def store(self, attributes, secret, replace):
        existing = self.matching(attributes) if replace else []
        if existing:
            existing[0].secret = bytes(secret)
            return existing[0]
        self.numbers += 1
        item = Item(self, self.numbers, attributes, secret)
        self.items.append(item)
        return item

    def forget(self, item):
        self.items.remove(item)
        item.remove_from_connection()

    def matching(self, attributes):
        return [i for i in self.items if all(i.attributes.get(k) == v for k, v in attributes.items())]

    def secret_struct(self, session, secret):
        return (dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(secret), "text/plain")

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        if algorithm != "plain":
            raise NotSupported("only plain sessions here")
        self.sessions += 1
        path = "%s/session/%d" % (ROOT, self.sessions)
        Session(self.connection, path)
        return dbus.String("", variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao",
                         async_callbacks=("reply", "error"))
    def SearchItems(self, attributes, reply, error):
        say("asked")

        def answer():
            say("looked up")
            if self.refusing:
                error(AccessDenied(self.refusal))
                return False
            found = dbus.Array([i.path for i in self.matching(attributes)], signature="o")
            none = dbus.Array([], signature="o")
            if self.locked:
                reply(none, found)
            else:
                reply(found, none)
            return False
        if self.delay < 0:
            return
        GLib.timeout_add(int(self.delay * 1000), answer)

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, paths, session):
        if self.locked:
            raise IsLocked("the collection is locked")
        found = {i.path: i for i in self.items}
        return dbus.Dictionary({p: self.secret_struct(session, found[p].secret) for p in paths if p in found},
                               signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, paths):
        if not self.locked:
            return dbus.Array(paths, signature="o"), dbus.ObjectPath("/")
        self.prompts += 1
        prompt = "%s/prompt/%d" % (ROOT, self.prompts)
        DismissedPrompt(self.connection, prompt)
        return dbus.Array([], signature="o"), dbus.ObjectPath(prompt)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, paths):
        self.locked = True
        say("locked")
        return dbus.Array(paths, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(LOGIN if name in ("default", "login") else "/")

    def properties(self):
        return {"Collections": dbus.Array([LOGIN], signature="o")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--remember")
    parser.add_argument("--locked", action="store_true")
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--take-stores", action="store_true")
    parser.add_argument("--refusal", default="the keychain refuses")
    parser.add_argument("--bare-items", action="store_true")
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keychain = Keychain(bus, options.delay, options.locked, options.refuse, options.take_stores)
    keychain.refusal = options.refusal
    keychain.bare_items = options.bare_items

    def unlock():
        keychain.locked = False
        say("unlocked")
        return True
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, unlock)
    if options.remember is not None:
        keychain.store(WALLET_ENTRY, options.remember.encode("utf-8"), True)
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    say("ready")
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    sys.exit(main())
