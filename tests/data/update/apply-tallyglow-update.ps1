# TallyGlow-Zidez updater: replaces the installed executable with a verified download.
$ErrorActionPreference = 'Stop'

$CurrentPid = 4321
$Source = 'C:\Users\O''Brien\AppData\Local\Temp\TallyGlowZidezUpdate\TallyGlow-Zidez.update.exe'
$Targets = @('C:\Users\O''Brien\My $Apps\TallyGlow-Zidez.exe', 'C:\Users\O''Brien\AppData\Local\TallyGlow-Zidez\TallyGlow-Zidez.exe')
$PrimaryTarget = 'C:\Users\O''Brien\My $Apps\TallyGlow-Zidez.exe'
$InstallDir = 'C:\Users\O''Brien\AppData\Local\TallyGlow-Zidez'
$Version = 'v1.2.0'
$ExpectedHash = '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08'
$LogPath = 'C:\Users\O''Brien\AppData\Local\Temp\TallyGlowZidezUpdate\update.log'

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
