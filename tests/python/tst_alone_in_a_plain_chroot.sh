#!/usr/bin/env bash
# The namespaces the Orca and desktop tests run alone in, as a plain chroot has them (Debian's
# package builders run tests that way): a root that is no mount point, with /proc mounted and
# shared, as it is on a systemd host. There alone.py must make them, and the test's own /proc
# must never land on the chroot's; with /proc no mount point it must say why it cannot.
# Needs root. The chroot is made of this machine's /usr and /etc, bound into a scratch folder
# inside a mount namespace of this script's own, so nothing it mounts outlives it.
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root, to make a chroot and namespaces"; exit 77; }
for tool in unshare chroot python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: missing $tool"; exit 77; }
done
# In a plain chroot already, mounts made here could reach the machine's: the chroot's own run of
# the Orca and desktop tests shows there what this one shows elsewhere.
if ! unshare --mount --propagation private true 2> /dev/null; then
    echo "SKIP: cannot make a mount namespace of its own here (a plain chroot already?)"
    exit 77
fi
modules="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

unshare --mount --propagation private bash -uc '
    modules=$1 root=$2/root
    mkdir -p "$root"/{usr,etc,dev,proc,srv,tmp}
    chmod 1777 "$root/tmp"
    for dir in usr etc dev; do mount --bind "/$dir" "$root/$dir"; done
    for link in bin lib lib64 sbin; do
        [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$root/$link"
    done
    mount --bind "$modules" "$root/srv"
    in_chroot() {
        chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin PYTHONPATH=/srv \
            PYTHONDONTWRITEBYTECODE=1 "$@"
    }
    proc_mounts() { grep -c " $root/proc " /proc/self/mountinfo; }
    failed=0

    mount -t proc proc "$root/proc"
    mount --make-shared "$root/proc"
    made=$(in_chroot python3 -c "
import subprocess, alone
command = alone.namespaces()
subprocess.run([*command, \"sh\", \"-c\", \"test \$\$ = 1\"], check=True)
print(\" \".join(command))") || { echo "FAIL: no namespaces in the chroot: $made"; failed=1; }
    if [ "$(proc_mounts)" != 1 ]; then
        echo "FAIL: the test'"'"'s own /proc landed on the chroot'"'"'s ($(proc_mounts) mounts there)"
        failed=1
    fi

    umount "$root/proc"
    said=$(in_chroot python3 -c "
import alone
try:
    print(\"made\", alone.namespaces())
except alone.CannotBeAlone as reason:
    print(\"cannot:\", reason)" 2>&1)
    case "$said" in
        "cannot: "*"neither is /proc"*) ;;
        *) echo "FAIL: with /proc no mount point: $said"; failed=1 ;;
    esac
    if grep -q " $root/proc " /proc/self/mountinfo; then
        echo "FAIL: a /proc was mounted on the chroot'"'"'s, which is no mount point"
        failed=1
    fi
    [ $failed -eq 0 ] && echo "PASS (made with: $made)"
    exit $failed
' tst-alone "$modules" "$work"
