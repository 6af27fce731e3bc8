#!/usr/bin/env bash
# The dependency installer, run by a user who is not root with one package
# missing, asks nothing: apt-get, reached through sudo, sees
# DEBIAN_FRONTEND=noninteractive although sudo's env_reset drops the caller's
# environment, answers yes by itself, and keeps the installed configuration
# files without asking. The system's own sudo, apt-get and dpkg-query are
# stood in for by scripts on PATH: dpkg-query reads one package as missing,
# sudo clears the environment as env_reset does, and apt-get writes down its
# arguments and environment and fails where the real one could stop at a
# question. Run as root (as in a container), the installer runs as `nobody`.
#   install_deps_plain_user_test.sh <source folder>
set -euo pipefail
src=$1
fail() { echo "FAIL: $*"; exit 1; }

# A folder every user can reach, whatever the build folder's permissions.
top=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-plain-user.XXXXXX")
trap 'rm -rf "$top"' EXIT
chmod 755 "$top"

as_plain_user=()
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null || { echo "skipped: root, and no setpriv to run as another user"; exit 77; }
    as_plain_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    # A TMPDIR of root's own (a CI run's, say) may be out of the plain
    # user's reach: then the system's temporary folder, which every user can.
    if ! "${as_plain_user[@]}" test -x "$top"; then
        rm -rf "$top"
        top=$(mktemp -d /tmp/install-deps-plain-user.XXXXXX)
        chmod 755 "$top"
    fi
    if ! "${as_plain_user[@]}" test -x "$top"; then
        echo "skipped: $top cannot be reached by the user nobody"
        exit 77
    fi
fi

bin=$top/bin home=$top/home log=$top/log
mkdir -p "$bin" "$home" "$log"
cp "$src/tools/install-deps" "$top/install-deps"
chmod 1777 "$log"
chmod 777 "$home"

cat >"$bin/dpkg-query" <<'SH'
#!/bin/sh
# Every package reads as installed but one.
for word in "$@"; do package=$word; done
if [ "$package" = libstb-dev ]; then
    echo "dpkg-query: no packages found matching $package" >&2
    exit 1
fi
printf 'install ok installed'
SH

# sudo's env_reset: a fresh environment holding only what sudoers keeps by
# default (the locale, the terminal); PATH stays so the stand-ins are found.
cat >"$bin/sudo" <<SH
#!/bin/sh
echo called >>"$log/sudo"
exec env -i PATH="\$PATH" HOME=/root TERM="\${TERM:-dumb}" \${LANG:+LANG="\$LANG"} \${LANGUAGE:+LANGUAGE="\$LANGUAGE"} "\$@"
SH

cat >"$bin/apt-get" <<SH
#!/usr/bin/env bash
# Writes down each call, then fails where the real apt-get could ask.
call=\$(ls "$log" | grep -c '^apt-get\.' || true)
record=$log/apt-get.\$call
{ printf 'args:'; printf ' %s' "\$@"; echo; env; } >"\$record"
[ "\${DEBIAN_FRONTEND:-}" = noninteractive ] || { echo "would ask: DEBIAN_FRONTEND is '\${DEBIAN_FRONTEND:-}'" >&2; exit 100; }
[ "\${LC_ALL:-}" = C ] || { echo "not in the C locale: LC_ALL is '\${LC_ALL:-}'" >&2; exit 100; }
args=" \$* "
for option in --force-confdef --force-confold; do
    [[ \$args == *" Dpkg::Options::=\$option "* ]] || { echo "dpkg could ask about a configuration file: no \$option" >&2; exit 100; }
done
if [[ \$args == *" install "* ]] && [[ \$args != *" -y "* ]]; then
    echo "would ask: install without -y" >&2
    exit 100
fi
exit 0
SH
chmod 755 "$bin"/*

status=0
out=$(cd "$top" && env -i PATH="$bin:/usr/bin:/bin" HOME="$home" TERM=dumb LANG=C.UTF-8 \
      "${as_plain_user[@]}" bash "$top/install-deps" </dev/null 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "the installer ended with $status: $out"
[ -s "$log/sudo" ] || fail "the installer did not go through sudo as a plain user: $out"
[ -f "$log/apt-get.0" ] && [ -f "$log/apt-get.1" ] || fail "apt-get was not called for both the update and the install: $out"
head -1 "$log/apt-get.0" | grep -q ' update' || fail "the first call is not the update: $(head -1 "$log/apt-get.0")"
install=$(head -1 "$log/apt-get.1")
[[ $install == *" install "* ]] || fail "the second call is not the install: $install"
# The packages asked for: the words that are neither options nor their values.
asked=$(for word in ${install#args:}; do
            case $word in -*|*::*|install) ;; *) echo "$word" ;; esac
        done)
[ "$asked" = libstb-dev ] || fail "the install asks for '$asked', not for the one missing package: $install"
echo "PASS"
