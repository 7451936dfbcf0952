/*
 * Builds each platform's updater text from fixed script bodies. A generator writes a header,
 * assigns every value the body reads as a variable (strings through shell_assignment or
 * powershell_assignment, numbers as decimals) and then appends the body. The bodies therefore hold
 * no caller data. Both shell updaters share SHELL_PRELUDE, which defines log and
 * wait_for_control_panel before the body calls them.
 */
#include "app/update_scripts.hpp"

#include "common/script_literals.hpp"
#include "common/text.hpp"

namespace tallyglow::app {

namespace {

using common::powershell_literal;
using common::shell_literal;

// Yields one line such as TARGET=<literal>. The name goes in unquoted, so only constant
// identifiers are passed.
std::string shell_assignment(const char* name, const std::string& value) {
  return std::string(name) + "=" + shell_literal(value) + "\n";
}

// The PowerShell form, $Source = <literal>, which the body then reads as a script-scope variable.
std::string powershell_assignment(const char* name, const std::string& value) {
  return "$" + std::string(name) + " = " + powershell_literal(value) + "\n";
}

// Shared by both shell updaters: the log line format, the digest of a file read from standard
// input (so no file name is ever echoed back into the output) and the wait for the control panel.
constexpr const char* SHELL_PRELUDE = R"SCRIPT(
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
)SCRIPT";

// Waits up to 60 × 0.5 s = 30 s for the control panel to exit. It copies the download to a per-run
// name ($$ suffix) beside the target, so the final mv is a rename on one file system, and verifies
// it. It keeps the installed file as .previous (a hard link, or a copy when linking fails).
// Failures before the rename call abort, which restarts the installed version; failures after it
// call roll_back, which restores .previous. The EXIT trap removes the candidate only until the
// rename, then is disarmed.
constexpr const char* LINUX_BODY = R"SCRIPT(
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
)SCRIPT";

// The zip is verified before anything is unpacked. The installed executable is then compared with
// the unpacked one rather than with EXPECTED_HASH, which is the zip's digest. Staging uses a fresh
// mode-700 directory under TMPDIR that the EXIT trap deletes. Running copies of the installed
// bundle get TERM up to 30 times, 0.5 s apart, until none is left. The old bundle is kept as
// .backup.$$ and moved back when the swap or the digest check fails.
constexpr const char* MACOS_BODY = R"SCRIPT(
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
)SCRIPT";

// Waits up to 60 × 500 ms for the control panel and checks the download's digest. Then, for up to
// 20 rounds 400 ms apart, it force-stops same-named processes whose path is a target or lies under
// the install directory, skipping the control panel's own id. Paths are compared after
// Get-NormalizedPath, so case and a trailing backslash do not matter. The appended '\' keeps a
// sibling <dir>2 from matching <dir>. Each copy is retried 40 times, 500 ms apart; the 40th
// failure is rethrown. Any throw reaches the outer catch, is logged and exits 1.
constexpr const char* WINDOWS_BODY = R"SCRIPT(
function Write-UpdateLog([string]$Message) {
  $line = (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' ' + $Message
  [System.IO.File]::AppendAllText($LogPath, $line + "`r`n", (New-Object System.Text.UTF8Encoding $false))
}

function Get-NormalizedPath([string]$Path) {
  if ([string]::IsNullOrWhiteSpace($Path)) { return '' }
  return [System.IO.Path]::GetFullPath($Path).TrimEnd('\').ToLowerInvariant()
}

function Get-Sha256([string]$Path) {
  return (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLowerInvariant()
}

try {
  Write-UpdateLog "update started version=$Version source=$Source target=$PrimaryTarget currentPid=$CurrentPid"
  for ($i = 0; $i -lt 60; $i++) {
    if (-not (Get-Process -Id $CurrentPid -ErrorAction SilentlyContinue)) { break }
    Start-Sleep -Milliseconds 500
  }
  Write-UpdateLog 'current ui process released or wait timed out'

  $sourceHash = Get-Sha256 $Source
  if ($sourceHash -ne $ExpectedHash) {
    Write-UpdateLog "hash mismatch source=$Source expected=$ExpectedHash actual=$sourceHash"
    throw 'update package hash mismatch'
  }

  [System.IO.Directory]::CreateDirectory($InstallDir) | Out-Null
  $normalizedTargets = @($Targets | ForEach-Object { Get-NormalizedPath $_ })
  $installPrefix = (Get-NormalizedPath $InstallDir) + '\'
  for ($round = 0; $round -lt 20; $round++) {
    $running = @(Get-Process -Name 'TallyGlow-Zidez' -ErrorAction SilentlyContinue | Where-Object {
      $path = Get-NormalizedPath $_.Path
      $_.Id -ne $CurrentPid -and $path -ne '' -and
        (($normalizedTargets -contains $path) -or $path.StartsWith($installPrefix, [System.StringComparison]::Ordinal))
    })
    if ($running.Count -eq 0) { break }
    foreach ($process in $running) {
      Write-UpdateLog "stopping process pid=$($process.Id) path=$($process.Path)"
      try { Stop-Process -Id $process.Id -Force -ErrorAction Stop }
      catch { Write-UpdateLog "stop process failed pid=$($process.Id) error=$($_.Exception.Message)" }
    }
    Start-Sleep -Milliseconds 400
  }

  foreach ($target in $Targets) {
    $copied = $false
    for ($attempt = 0; $attempt -lt 40; $attempt++) {
      try {
        [System.IO.Directory]::CreateDirectory([System.IO.Path]::GetDirectoryName($target)) | Out-Null
        [System.IO.File]::Copy($Source, $target, $true)
        Write-UpdateLog "copy succeeded target=$target attempt=$attempt"
        $copied = $true
        break
      } catch {
        Write-UpdateLog "copy failed target=$target attempt=$attempt error=$($_.Exception.Message)"
        if ($attempt -eq 39) { throw }
        Start-Sleep -Milliseconds 500
      }
    }
    if (-not $copied) { throw "failed to copy update to $target" }
  }

  foreach ($target in $Targets) {
    $actual = Get-Sha256 $target
    if ($actual -ne $ExpectedHash) {
      Write-UpdateLog "hash mismatch target=$target expected=$ExpectedHash actual=$actual"
      throw 'updated exe hash mismatch'
    }
    Write-UpdateLog "hash verified target=$target hash=$actual"
  }

  Write-UpdateLog 'starting updated app'
  Start-Process -FilePath $PrimaryTarget -ArgumentList 'ui' -WindowStyle Hidden
  Write-UpdateLog 'update finished'
} catch {
  Write-UpdateLog "fatal error=$($_.Exception.Message)"
  exit 1
}
)SCRIPT";

// A double-quoted word in a batch file: "%" is doubled so the interpreter does not expand it
// (Windows paths cannot hold a double quote).
std::string batch_quoted(const std::string& value) {
  // For example, a%b becomes "a%%b", which cmd reads back as a%b.
  return "\"" + common::replace_all(value, "%", "%%") + "\"";
}

}  // namespace

// The values come before SHELL_PRELUDE and the body because set -u makes reading an unassigned
// variable an error. The hash is lower-cased because sha256sum prints lower-case hex and the body
// compares the strings exactly, so an upper-case value would never match.
std::string linux_update_script(const LinuxUpdateValues& values) {
  // set -e ends the script at any unguarded failing command. The body's own checks use || and if
  // so that they reach abort or roll_back instead.
  return "#!/bin/sh\n"
         "# TallyGlow-Zidez updater: replaces the installed executable with a verified download.\n"
         "set -eu\n\n" +
         ("CURRENT_PID=" + std::to_string(values.current_pid) + "\n") +
         shell_assignment("SOURCE", values.source) + shell_assignment("TARGET", values.target) +
         shell_assignment("INSTALL_DIR", values.install_dir) +
         shell_assignment("EXPECTED_HASH", common::to_lower(values.expected_hash)) +
         shell_assignment("VERSION", values.version) +
         shell_assignment("LOG_PATH", values.log_path) +
         shell_assignment("SERVICE_NAME", values.service_name) +
         ("HEALTH_DEADLINE=" + std::to_string(values.health_deadline_seconds) + "\n") +
         SHELL_PRELUDE + LINUX_BODY;
}

// Same layout as the Linux script, minus INSTALL_DIR, SERVICE_NAME and HEALTH_DEADLINE, which
// MACOS_BODY does not read. TMPDIR comes from the environment, and ${TMPDIR:-/tmp} keeps it valid
// under set -u when it is unset.
std::string macos_update_script(const MacosUpdateValues& values) {
  return "#!/bin/sh\n"
         "# TallyGlow-Zidez updater: replaces the installed app bundle with a verified download.\n"
         "set -eu\n\n" +
         ("CURRENT_PID=" + std::to_string(values.current_pid) + "\n") +
         shell_assignment("SOURCE", values.source) + shell_assignment("TARGET", values.target) +
         shell_assignment("EXPECTED_HASH", common::to_lower(values.expected_hash)) +
         shell_assignment("VERSION", values.version) +
         shell_assignment("LOG_PATH", values.log_path) + SHELL_PRELUDE + MACOS_BODY;
}

// Joins the targets as PowerShell literals separated by ", " inside @(...). The first one is the
// primary, the copy that is started afterwards.
std::string windows_update_script(const WindowsUpdateValues& values) {
  std::string targets;
  for (const std::string& target : values.targets) {
    if (!targets.empty()) targets += ", ";
    targets += powershell_literal(target);
  }
  // With no targets, the array is @() and PrimaryTarget is empty.
  const std::string primary = values.targets.empty() ? "" : values.targets.front();
  // $ErrorActionPreference = 'Stop' makes cmdlet errors throw into the body's try/catch.
  // Get-Process overrides it with SilentlyContinue where a missing process is expected.
  return "\xEF\xBB\xBF"
         "# TallyGlow-Zidez updater: replaces the installed executable with a verified download.\n"
         "$ErrorActionPreference = 'Stop'\n\n" +
         ("$CurrentPid = " + std::to_string(values.current_pid) + "\n") +
         powershell_assignment("Source", values.source) + "$Targets = @(" + targets + ")\n" +
         powershell_assignment("PrimaryTarget", primary) +
         powershell_assignment("InstallDir", values.install_dir) +
         powershell_assignment("Version", values.version) +
         powershell_assignment("ExpectedHash", common::to_lower(values.expected_hash)) +
         powershell_assignment("LogPath", values.log_path) + WINDOWS_BODY;
}

// start takes its first quoted argument as the window title, so the empty "" keeps the quoted
// script path from being taken as one. start returns at once, so the launcher does not wait for
// the script. -ExecutionPolicy Bypass lets the written script run whatever the machine's policy
// is.
std::string windows_update_launcher(const std::string& script_path) {
  return "@echo off\r\nstart \"\" powershell -NoProfile -ExecutionPolicy Bypass -File " +
         batch_quoted(script_path) + "\r\n";
}

}  // namespace tallyglow::app
