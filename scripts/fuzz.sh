#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan) and runs each for a bounded
# time. Not part of scripts/test.sh: too slow for every run. Crashes land in build-fuzz/crashes/.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
out="$root/build-fuzz"
CXX=clang++ cmake -S "$root/fuzz" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j"$(nproc)"

mkdir -p "$out/corpus/clip_reader_fuzz" "$out/corpus/fusion_csv_fuzz" "$out/corpus/http_request_fuzz"
mkdir -p "$out/corpus/archive_scan_fuzz"
"$out/make_seeds" "$out/corpus/clip_reader_fuzz" "$out/corpus/fusion_csv_fuzz" "$out/corpus/http_request_fuzz" \
  "$out/corpus/archive_scan_fuzz"

status=0
for target in clip_reader_fuzz fusion_csv_fuzz http_request_fuzz archive_scan_fuzz; do
  mkdir -p "$out/crashes/$target"
  echo "fuzz: $target for ${seconds}s"
  if ! "$out/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$target/" "$out/corpus/$target" 2>"$out/$target.log"; then
    echo "fuzz: $target FAILED, see $out/$target.log and $out/crashes/$target/"
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$out/$target.log" || true
done
exit "$status"
