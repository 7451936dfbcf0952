#!/bin/sh
# TallyGlow-Zidez updater: replaces the installed app bundle with a verified download.
set -eu

CURRENT_PID=4321
SOURCE=/private/var/folders/x/T/TallyGlowZidezUpdate/TallyGlow-Zidez.update.zip
TARGET='/Users/o'\''brien/My $Apps/TallyGlow-Zidez.app'
EXPECTED_HASH=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
VERSION=v1.2.0
LOG_PATH=/private/var/folders/x/T/TallyGlowZidezUpdate/update-macos.log

log() {
  printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >> "$LOG_PATH"
}

wait_for_control_panel() {
  i=0
  while [ "$i" -lt 60 ] && kill -0 "$CURRENT_PID" 2>/dev/null; do
    sleep 0.5
    i=$((i + 1))
  done
}

digest() {
  shasum -a 256 < "$1" | cut -d ' ' -f 1
}

fail() {
  log "update aborted: $1"
  exit 1
}

# Process ids whose command line contains the installed bundle's executable.
app_pids() {
  ps -axo pid=,command= | while read -r pid command; do
    case "$command" in
      *"$TARGET/Contents/MacOS/TallyGlow-Zidez"*) echo "$pid" ;;
    esac
  done
}

wait_for_control_panel
ACTUAL=$(digest "$SOURCE")
if [ "$ACTUAL" != "$EXPECTED_HASH" ]; then
  fail "hash mismatch expected=$EXPECTED_HASH actual=$ACTUAL"
fi

STAGE="${TMPDIR:-/tmp}/TallyGlowZidezUpdate.stage.$$"
BACKUP="$TARGET.backup.$$"
mkdir -m 700 "$STAGE"
trap 'rm -rf "$STAGE"' EXIT
trap 'exit 1' HUP INT TERM

unzip -q "$SOURCE" -d "$STAGE"
EXTRACTED=$(find "$STAGE" -type d -name 'TallyGlow-Zidez.app' -prune -print | head -n 1)
NEW_EXE="$EXTRACTED/Contents/MacOS/TallyGlow-Zidez"
if [ -z "$EXTRACTED" ] || [ ! -f "$NEW_EXE" ] || [ ! -x "$NEW_EXE" ]; then
  fail "zip does not contain a valid TallyGlow-Zidez.app"
fi
NEW_EXE_HASH=$(digest "$NEW_EXE")

i=0
while [ "$i" -lt 30 ]; do
  PIDS=$(app_pids)
  [ -n "$PIDS" ] || break
  for pid in $PIDS; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  sleep 0.5
  i=$((i + 1))
done

if [ -e "$TARGET" ]; then
  mv "$TARGET" "$BACKUP" || fail "failed to install app bundle"
fi
if ! mv "$EXTRACTED" "$TARGET"; then
  if [ -e "$BACKUP" ]; then mv "$BACKUP" "$TARGET"; fi
  fail "failed to install app bundle"
fi
chmod +x "$TARGET/Contents/MacOS/TallyGlow-Zidez"
INSTALLED=$(digest "$TARGET/Contents/MacOS/TallyGlow-Zidez")
if [ "$INSTALLED" != "$NEW_EXE_HASH" ]; then
  rm -rf "$TARGET"
  if [ -e "$BACKUP" ]; then mv "$BACKUP" "$TARGET"; fi
  fail "installed app hash mismatch expected=$NEW_EXE_HASH actual=$INSTALLED"
fi
rm -rf "$BACKUP"
log "updated version=$VERSION target=$TARGET sha256=$EXPECTED_HASH"

"$TARGET/Contents/MacOS/TallyGlow-Zidez" service --background >> "$LOG_PATH" 2>&1 &
(open "$TARGET" >/dev/null 2>&1 || "$TARGET/Contents/MacOS/TallyGlow-Zidez" ui >> "$LOG_PATH" 2>&1) &
log "updated UI launched"
