#!/usr/bin/env bash
# Sets up, builds and runs every test: the full build under ctest, then the unit tests again in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"

jobs="$(nproc)"
bash "$root/scripts/build.sh" "$root/build"
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 600)

bash "$root/scripts/build.sh" "$root/build-asan" -DKORRIN_SANITIZE=ON -DKORRIN_WITH_GUI=OFF -DKORRIN_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$root/build-asan" && ctest --output-on-failure -j"$jobs" -L unit --timeout 600)
