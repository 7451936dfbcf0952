#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh built (or the .deb given): lintian, the exact
# list of files with owners and modes, the computed dependencies, the udev rule, the desktop entry,
# the manual page, and the extracted program running in a temporary home. Never installs it.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-package.sh: $*" >&2
  exit 1
}
for tool in lintian:lintian dpkg-deb:dpkg desktop-file-validate:desktop-file-utils man:man-db \
  udevadm:udev unshare:util-linux setpriv:util-linux python3:python3; do
  command -v "${tool%%:*}" >/dev/null 2>&1 ||
    fail "${tool%%:*} is missing: install the Debian package ${tool#*:}"
done

if [ $# -gt 0 ]; then
  deb=$1
else
  shopt -s nullglob
  debs=(build/package/tallyglow-zidez_*.deb)
  [ ${#debs[@]} -eq 1 ] || fail "expected one package in build/package/, found ${#debs[@]}"
  deb=${debs[0]}
fi
echo "== checking $deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# lintian: any tag fails, informational ones too, unless packaging/deb/lintian-overrides accepts it
# (with its reason); lintian reports overrides that no longer match.
echo "-- lintian"
lintian --fail-on error,warning,info --display-info --tag-display-limit 0 "$deb"

# Exactly the intended files, owned by root with standard modes.
echo "-- file list"
dpkg-deb -c "$deb" >"$work/listing"
awk '$2 != "root/root" { print "not owned by root: " $0; bad = 1 } END { exit bad }' \
  "$work/listing" >&2 || fail "the package holds files not owned by root"
awk '{ print $1, $6 }' "$work/listing" >"$work/contents"
diff -u tests/package/contents.txt "$work/contents" || fail "the package's files differ from tests/package/contents.txt"

# Depends comes from the executables: the C library for the main one, the C++ runtime and
# sdbus-c++ for the BLE helper; nothing else.
echo "-- dependencies"
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
[[ "$depends" =~ ^libc6\ (libgcc-s1\ )?libsdbus-c\+\+[0-9]+\ libstdc\+\+6\ $ ]] ||
  fail "unexpected Depends: $(dpkg-deb -f "$deb" Depends)"

root="$work/root"
dpkg-deb -x "$deb" "$root"

# The udev rule: `udevadm verify` where systemd has it (253 and later). Older udevadm parses rules
# only in `udevadm test`, which also applies them to the device it is given (modes, symlinks,
# database), so it runs with the rule placed in /etc/udev/rules.d inside a private mount namespace
# and without any privilege over the system: as nobody when started as root, else as the user.
echo "-- udev rule"
rule="$root/usr/lib/udev/rules.d/70-tallyglow-zidez.rules"
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rule"
else
  device=$(find /sys/class/tty -mindepth 1 -maxdepth 1 -print -quit)
  [ -n "$device" ] || fail "no tty device in /sys/class/tty for udevadm test"
  if [ "$(id -u)" -eq 0 ]; then
    namespace=(unshare -m)
    unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs)
  else
    namespace=(unshare -rm)
    unprivileged=()
  fi
  # shellcheck disable=SC2016 # expanded by the inner shell
  "${namespace[@]}" sh -c 'mount -t tmpfs tmpfs /etc/udev/rules.d && cp "$1" /etc/udev/rules.d/ &&
    shift 2 && exec "$@"' sh "$rule" "$device" "${unprivileged[@]}" \
    udevadm test --action=add "$device" >"$work/udev.log" 2>&1 || true
  grep -q "Reading rules file: /etc/udev/rules.d/70-tallyglow-zidez.rules" "$work/udev.log" ||
    fail "udevadm did not read the rule: $(cat "$work/udev.log")"
  if grep "70-tallyglow-zidez.rules:[0-9]" "$work/udev.log"; then fail "udevadm rejects the rule"; fi
fi

echo "-- desktop entry"
desktop-file-validate "$root/usr/share/applications/tallyglow-zidez.desktop"

echo "-- manual page"
MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/TallyGlow-Zidez.1.gz" \
  >/dev/null 2>"$work/man.err"
[ ! -s "$work/man.err" ] || fail "the manual page renders with warnings: $(cat "$work/man.err")"

# The extracted program in a temporary home lists the twelve AI tools it can hook.
echo "-- hook status from the extracted program"
home="$work/home"
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$work/runtime" "$root/usr/bin/TallyGlow-Zidez" hook status >"$work/hooks.json"
python3 - "$work/hooks.json" <<'EOF'
import json, sys
tools = json.load(open(sys.argv[1]))["tools"]
ids = sorted(tool["id"] for tool in tools)
expected = sorted("zcode claude_code codex cursor qoder codebuddy workbuddy gemini_antigravity "
                  "github_copilot trae opencode hermes".split())
if ids != expected:
    sys.exit(f"hook status lists {ids}, expected {expected}")
EOF
echo "package checks passed"
