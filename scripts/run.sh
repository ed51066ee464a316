#!/usr/bin/env bash
# Sets up, builds and runs Korrin. Without a page bundle of its own it shows the test page.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
if [ ! -e "$root/build/bin/ui/dist/index.html" ] && [ -d "$root/tests/fixtures/ui/dist" ]; then
  mkdir -p "$root/build/bin/ui"
  rm -rf "$root/build/bin/ui/dist"
  cp -r "$root/tests/fixtures/ui/dist" "$root/build/bin/ui/dist"
fi
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a "$root/build/bin/Korrin" "$@"
fi
exec "$root/build/bin/Korrin" "$@"
