"""A test that runs alone in namespaces of its own: a PID namespace, whose first process ending
ends everything started in it, with a /proc of its own, and a network with just a loopback,
so what the test starts on the node's port never meets anything of the machine's."""

import os
import subprocess
import sys

UNSHARE = ["unshare", "--pid", "--fork", "--mount-proc", "--net", "--kill-child"]
# In a plain chroot, as Debian's package builders run tests, the root is no mount point, and
# unshare cannot make the new mount namespace's propagation private as it does by default.
# Keeping the propagation as it is stays safe where /proc is a mount point of its own: unshare
# makes that mount private before it mounts the fresh /proc over it, so the new mount never
# reaches the machine's mounts. Where /proc is no mount point, it would land on one that may
# pass it on.
KEEPING_PROPAGATION = ["--propagation", "unchanged"]
ROOT_NOT_PRIVATE = "cannot change root filesystem propagation"
NOT_PERMITTED = "Operation not permitted"


class CannotBeAlone(Exception):
    """Why the namespaces cannot be had here: a reason to skip."""


class Refused(Exception):
    """unshare failed in a way nothing here explains."""


def refusal(command):
    """Tries the namespaces once: None where they can be had, or what unshare said."""
    probe = subprocess.run([*command, "true"], capture_output=True, text=True)
    return None if probe.returncode == 0 else probe.stderr.strip()


def namespaces():
    """Returns the unshare command that makes the namespaces here."""
    said = refusal(UNSHARE)
    if said is None:
        return UNSHARE
    if ROOT_NOT_PRIVATE in said:
        if not os.path.ismount("/proc"):
            raise CannotBeAlone(
                "the root is no mount point (a plain chroot?) and neither is /proc, so a /proc "
                "of the test's own could reach the machine's mounts")
        keeping = UNSHARE + KEEPING_PROPAGATION
        said = refusal(keeping)
        if said is None:
            return keeping
    if NOT_PERMITTED in said:
        raise CannotBeAlone("this account may not make namespaces (root may)")
    raise Refused("unshare failed: %s" % said)


def run_alone(marker, script):
    """Starts script again, with this run's arguments, in namespaces of its own, with marker set
    in its environment so it knows it is there; returns its exit status."""
    command = [*namespaces(), sys.executable, os.path.abspath(script), *sys.argv[1:]]
    return subprocess.run(command, env=dict(os.environ, **{marker: "1"})).returncode


def outcome_unless_alone(marker, script, skip_code):
    """None when this run is already alone; otherwise runs script alone and returns the exit
    status to end with: its own, skip_code with the reason printed, or 1 where unshare failed."""
    if os.environ.get(marker) == "1":
        return None
    try:
        return run_alone(marker, script)
    except CannotBeAlone as reason:
        print("SKIP: it runs alone in namespaces of its own, and here %s" % reason)
        return skip_code
    except Refused as failure:
        print("FAIL: %s" % failure)
        return 1
