#!/usr/bin/env bash
# Installs the Debian packages the build needs; with --package also what building the Debian
# package needs; with --tests also what the tests need (Chromium, a CJK font for readable
# screenshots, Node, Python 3, the npm packages of the browser tests and the plugin-file checkers,
# and the package tools with lintian and the checkers of the package's files). Safe to run again:
# it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libboost-dev libyaml-cpp-dev libssl-dev libserialport-dev
  # The BLE helper talks to BlueZ over D-Bus.
  libsdbus-c++-dev
)
with_tests=false
with_package=false
[ "${1:-}" = "--tests" ] && with_tests=true && with_package=true
[ "${1:-}" = "--package" ] && with_package=true
if $with_package; then
  # CPack's DEB generator computes Depends with dpkg-shlibdeps; scdoc builds the manual page.
  PACKAGES+=(dpkg-dev binutils file scdoc gzip)
fi
if $with_tests; then
  # The package checks: lintian, the desktop entry and manual page checkers, udevadm for the rule.
  PACKAGES+=(lintian desktop-file-utils man-db groff-base udev)
  PACKAGES+=(libgtest-dev libgmock-dev iproute2 util-linux procps chromium fonts-wqy-microhei)
  # The BLE helper's tests run a private D-Bus daemon with a mocked BlueZ.
  PACKAGES+=(python3-dbusmock dbus-daemon)
  # The browser tests run on Node; a Node from elsewhere that is already on PATH will do.
  command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
  command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
  # The generated Hermes Agent files are compiled and run by the hook tests.
  command -v python3 >/dev/null 2>&1 || PACKAGES+=(python3)
fi

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

$with_tests || exit 0
# The Node packages of the browser tests and of the checkers of generated plugin files, exactly
# as locked; installed again only when a lock file changed since the last install (the copy beside
# node_modules says which one that was).
for node_dir in tests/browser tests/checkers; do
  stamp="$node_dir/node_modules/.installed-package-lock.json"
  if ! cmp -s "$node_dir/package-lock.json" "$stamp"; then
    echo "Installing the Node packages of $node_dir"
    (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$node_dir/package-lock.json" "$stamp"
  fi
done
