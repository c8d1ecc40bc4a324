#!/usr/bin/env bash
# The longer fuzz campaign: runs every fuzzer of the fuzz tree for a while
# (10 minutes each by default), one after another, and prints one line of
# figures per fuzzer: executions, coverage (edges, features), corpus size and
# crashes. The tests run each fuzzer for seconds only; run this before a
# release or after changing a decoder, and note the figures.
#
# Usage: fuzz/campaign.sh [SECONDS_PER_FUZZER] [FUZZER...]
#   Builds the fuzz preset first. The corpus each fuzzer grows is kept in
#   build/fuzz-campaign/<fuzzer>/corpus (a later campaign starts from it);
#   crash inputs land in build/fuzz-campaign/<fuzzer>/ and the run's output
#   in build/fuzz-campaign/<fuzzer>/log. The exit status is 1 when any
#   fuzzer found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
shift $(( $# > 0 ? 1 : 0 ))

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

# The same lists as fuzz/CMakeLists.txt: which fuzzers, and which of them
# read whole messages (longer inputs, the JSON dictionary).
all=$(sed -n '/^set(ALERT_MONITOR_FUZZERS/,/)/p' fuzz/CMakeLists.txt | tr -d '()' | tail -n +2)
json=$(sed -n '/^set(ALERT_MONITOR_JSON_FUZZERS/,/)/p' fuzz/CMakeLists.txt | tr -d '()' | tail -n +2)
fuzzers="${*:-$all}"

export TZ=Europe/Berlin
root=build/fuzz-campaign
failed=0
printf '%-24s %12s %8s %8s %8s %8s\n' fuzzer executions cov ft corpus crashes
for name in $fuzzers; do
  work="$root/$name"
  mkdir -p "$work/corpus"
  options=(-max_len=8192)
  if grep -qw "$name" <<<"$json"; then
    options=(-max_len=1200000 -dict=fuzz/json.dict)
  fi
  # -jobs/-workers stay at 1: the machines that run this are shared.
  status=0
  "build/fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    "${options[@]}" -artifact_prefix="$work/" -print_final_stats=1 \
    "$work/corpus" "fuzz/corpus/$name" >"$work/log" 2>&1 || status=$?
  # A fuzzer that crashes at once prints no figures: those stay "?".
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  coverage=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$work/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$coverage")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$coverage")
  corpus=$(find "$work/corpus" -type f | wc -l)
  crashes=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-24s %12s %8s %8s %8s %8s\n' "$name" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$crashes"
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then failed=1; fi
done
exit "$failed"
