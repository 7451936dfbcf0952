@echo off
start "" powershell -NoProfile -ExecutionPolicy Bypass -File "C:\Users\O'Brien 100%%\Temp\apply-tallyglow-update.ps1"
