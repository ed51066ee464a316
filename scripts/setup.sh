#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent and non-interactive; runs `apt-get update` only when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev libssl-dev openssl ca-certificates libicu-dev
  libcurl4-openssl-dev curl libarchive-dev
  protobuf-compiler libprotobuf-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-webengine-dev-tools
  libqt6webenginecore6-bin qtkeychain-qt6-dev
  xvfb xauth fonts-dejavu-core
  clang libclang-rt-14-dev
  locales tzdata e2fsprogs util-linux mount iproute2 strace acl
  gnome-keyring dbus dbus-x11 libsecret-tools procps
  xdg-utils desktop-file-utils chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm run the browser driver of the wallet page tests; a machine that has them already
# (another build of Node.js) keeps its own.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A comma-decimal locale for the tests that prove number texts ignore the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  if [ -f /etc/locale.gen ]; then
    $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
  fi
fi
# playwright-core for the wallet page tests, as pinned in tests/package-lock.json; installed again
# only when the lock file changed.
tests_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests" && pwd)"
if ! cmp -s "$tests_dir/package-lock.json" "$tests_dir/node_modules/.korrin-installed-lock"; then
  for try in 1 2 3; do
    if (cd "$tests_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then break; fi
    [ "$try" = 3 ] && { echo "setup: npm ci failed in $tests_dir" >&2; exit 1; }
    sleep 5
  done
  cp "$tests_dir/package-lock.json" "$tests_dir/node_modules/.korrin-installed-lock"
fi
echo "setup: all packages present"
