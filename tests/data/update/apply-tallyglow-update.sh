#!/bin/sh
# TallyGlow-Zidez updater: replaces the installed executable with a verified download.
set -eu

CURRENT_PID=4321
SOURCE=/tmp/TallyGlowZidezUpdate/TallyGlow-Zidez.update
TARGET='/home/o'\''brien/my $apps/TallyGlow-Zidez'
INSTALL_DIR='/home/o'\''brien/my $apps'
EXPECTED_HASH=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
VERSION=v1.2.0
LOG_PATH=/tmp/TallyGlowZidezUpdate/update-linux.log
SERVICE_NAME=tallyglow-zidez.service
HEALTH_DEADLINE=30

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
  sha256sum < "$1" | cut -d ' ' -f 1
}

CANDIDATE="$TARGET.new.$$"
PREVIOUS="$TARGET.previous"
SERVICE_PID=
HAVE_PREVIOUS=0

start_service() {
  if systemctl --user is-enabled "$SERVICE_NAME" >/dev/null 2>&1; then
    systemctl --user restart "$SERVICE_NAME" >> "$LOG_PATH" 2>&1 || log "systemd restart failed"
  else
    "$TARGET" service --background >> "$LOG_PATH" 2>&1 &
    SERVICE_PID=$!
  fi
}

start_ui() {
  "$TARGET" ui >> "$LOG_PATH" 2>&1 &
}

# Brings the installed version back up after a refusal: the control panel and the light service
# were stopped before this script ran.
abort() {
  log "update aborted: $1"
  if [ -x "$TARGET" ]; then
    start_service
    start_ui
    log "installed version started again"
  fi
  exit 1
}

# Ends the new light service this script started: TERM, and KILL when it is still there after 5 s.
stop_new_service() {
  if [ -n "$SERVICE_PID" ]; then
    kill "$SERVICE_PID" 2>/dev/null || true
    (sleep 5; kill -9 "$SERVICE_PID" 2>/dev/null) >/dev/null 2>&1 &
    WATCHDOG=$!
    wait "$SERVICE_PID" 2>/dev/null || true
    kill "$WATCHDOG" 2>/dev/null || true
    SERVICE_PID=
  fi
}

roll_back() {
  log "update rolled back: $1"
  stop_new_service
  if [ "$HAVE_PREVIOUS" = 1 ]; then
    if ! mv -f "$PREVIOUS" "$TARGET"; then
      log "previous version could not be restored from $PREVIOUS"
      exit 1
    fi
    log "previous version restored target=$TARGET"
    start_service
    start_ui
    log "previous version started"
  else
    log "no previous version to restore"
  fi
  exit 1
}

# The new executable's own status report says whether the light service answers.
service_healthy() {
  timeout 10 "$TARGET" status 2>/dev/null | grep -q '"service_running": *true'
}

wait_for_control_panel
log "update started version=$VERSION source=$SOURCE target=$TARGET currentPid=$CURRENT_PID"
mkdir -p "$INSTALL_DIR"
trap 'rm -f "$CANDIDATE"' EXIT
trap 'exit 1' HUP INT TERM

cp "$SOURCE" "$CANDIDATE" || abort "cannot copy the package to $CANDIDATE"
chmod 755 "$CANDIDATE" || abort "cannot make $CANDIDATE executable"
ACTUAL=$(digest "$CANDIDATE")
if [ "$ACTUAL" != "$EXPECTED_HASH" ]; then
  abort "hash mismatch expected=$EXPECTED_HASH actual=$ACTUAL"
fi

if [ -e "$TARGET" ]; then
  rm -f "$PREVIOUS"
  if ! ln "$TARGET" "$PREVIOUS" 2>/dev/null && ! cp -p "$TARGET" "$PREVIOUS"; then
    rm -f "$PREVIOUS"
    abort "cannot keep the previous executable as $PREVIOUS"
  fi
  HAVE_PREVIOUS=1
fi
mv -f "$CANDIDATE" "$TARGET" || abort "cannot move the new executable into place"
trap - EXIT
INSTALLED=$(digest "$TARGET")
if [ "$INSTALLED" != "$EXPECTED_HASH" ]; then
  roll_back "installed copy hash mismatch expected=$EXPECTED_HASH actual=$INSTALLED"
fi
log "updated version=$VERSION target=$TARGET sha256=$ACTUAL"

start_service
DEADLINE=$(($(date +%s) + $HEALTH_DEADLINE))
until service_healthy; do
  if [ "$(date +%s)" -ge "$DEADLINE" ]; then
    roll_back "new version did not become healthy within $HEALTH_DEADLINE s"
  fi
  sleep 1
done
rm -f "$PREVIOUS"
log "new version healthy version=$VERSION"
start_ui
log "updated UI launched"
