#!/usr/bin/env bash
# The dependency installer, run while another program holds the package
# manager's locks (as the system's own updates do in a new machine's first
# minutes), waits for them, saying so, and goes on once they are free: first
# for `apt-get update` (the package lists' lock), then for `apt-get install`
# (dpkg's front-end lock). apt works on a private root of its own here (no
# package sources, an empty package database), so every package reads as
# missing and nothing of the system's apt or dpkg is touched; without package
# sources the install itself then fails to find the packages. The same runs
# in the C locale and in German (apt's messages translated, as a user's locale
# kept through sudo has them).
#   install_deps_lock_test.sh <source folder> <scratch folder> <hold_lock program>
set -euo pipefail
src=$1 top=$2 hold=$3
fail() { echo "FAIL ($language): $*"; exit 1; }
if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
    echo "skipped: apt-get is not installed"
    exit 77
fi
rm -rf "$top"
mkdir -p "$top"
# A German locale of the test's own where the system has none made.
if localedef -i de_DE -f UTF-8 "$top/locale/de_DE.UTF-8" >/dev/null 2>&1; then
    german=(LOCPATH="$top/locale" LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 LANGUAGE=de)
else
    german=(LANG=C.UTF-8 LC_ALL=C.UTF-8 LANGUAGE=de)
fi

# The installer, waiting for both locks in turn, in the locale `$@` (VAR=value
# words).
scenario() {
work=$top/$language
root=$work/apt
mkdir -p "$root"/{state,lists/partial,cache/archives/partial,dpkg/updates,empty,log,etc} "$work/bin"
: >"$root/dpkg/status"
cat >"$root/apt.conf" <<CONF
Dir::State "$root/state";
Dir::State::Lists "$root/lists";
Dir::State::status "$root/dpkg/status";
Dir::Cache "$root/cache";
Dir::Etc "$root/etc";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$root/empty";
Dir::Etc::Parts "$root/empty";
Dir::Etc::PreferencesParts "$root/empty";
Dir::Log "$root/log";
CONF
export APT_CONFIG=$root/apt.conf DPKG_ADMINDIR=$root/dpkg
apt_says=$(env "$@" apt-get install -s lumarek-no-such-package 2>&1 || true)
if [ "$language" != C ] && [[ $apt_says == *"Unable to locate package"* ]]; then
    echo "skipped in $language: apt's messages are not translated here"
    skipped=yes
    return 0
fi
# The installer asks for sudo when not root: here the private root is this
# user's own.
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/sudo"
export PATH="$work/bin:$PATH"

# Holds the lock of `$2` in a process whose pid goes into the variable `$1`;
# returns once the lock is held.
hold() {
    "$hold" "$2" >"$work/$1.said" 2>&1 &
    eval "$1=$!"
    until grep -q held "$work/$1.said"; do
        kill -0 $! 2>/dev/null || fail "cannot hold the lock of $2: $(cat "$work/$1.said")"
        sleep 0.1
    done
}
release() { kill "$1"; wait "$1" || true; }
hold lists "$root/lists/lock"
hold front "$root/dpkg/lock-frontend"

out=$work/out
env "$@" bash "$src/tools/install-deps" >"$out" 2>&1 &
installer=$!
# Waits until the installer has said `$1` `$2` times (or has ended).
said() {
    until [ "$(grep -c -- "$1" "$out")" -ge "$2" ]; do
        kill -0 $installer 2>/dev/null || return 0
        sleep 0.1
    done
}
waiting="another program is using the package manager (the lock is held by process"
said "$waiting" 1
[ "$(grep -c -- "$waiting" "$out")" -eq 1 ] || fail "the installer did not wait for the package lists' lock: $(cat "$out")"
grep -q "hold_lock" "$out" || fail "the holder of the lock is not named: $(cat "$out")"
release $lists   # the package lists are free: the update goes on, the install waits
said "$waiting" 2
[ "$(grep -c -- "$waiting" "$out")" -eq 2 ] || fail "the installer did not wait for dpkg's lock: $(cat "$out")"
release $front
status=0
wait $installer || status=$?
[ "$status" -ne 0 ] || fail "the install found packages without any source: $(cat "$out")"
grep -q "Unable to locate package" "$out" || fail "the install did not go on once the lock was free: $(cat "$out")"
[ "$(grep -c "the package manager is free; going on" "$out")" -eq 2 ] || fail "the end of a wait is not said: $(cat "$out")"
if grep -q "Could not get lock" "$out"; then fail "apt's lock error reached the user: $(cat "$out")"; fi
}

skipped=no
language=C scenario LC_ALL=C
language=German scenario "${german[@]}"
[ $skipped = no ] || exit 77
echo PASS
