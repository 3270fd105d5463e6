#!/usr/bin/env bash
# Runs the fuzz targets of BUILD_DIR (make fuzz-build), at most two at once
# and at the lowest priority: each replays its regression inputs
# (BUILD_DIR/regressions, made by make-fuzz-seeds.py), then runs over its seeds
# (BUILD_DIR/seeds) and fuzzes until SECONDS have passed. Prints
# executions, coverage and run time per target; exits non-zero when a target
# crashed, with the input that did it in BUILD_DIR/crashes and the target's
# output in BUILD_DIR/logs.
#   scripts/fuzz.sh BUILD_DIR SECONDS           new inputs are kept in BUILD_DIR/corpus/<target>
#   scripts/fuzz.sh --smoke BUILD_DIR SECONDS   for the tests: nothing is kept
# A crash is replayed with: BUILD_DIR/<target> BUILD_DIR/crashes/<file>
set -euo pipefail

smoke=no
if [ "${1:-}" = --smoke ]; then
  smoke=yes
  shift
fi
BUILD=${1:?usage: fuzz.sh [--smoke] BUILD_DIR SECONDS}
RUN_SECONDS=${2:?usage: fuzz.sh [--smoke] BUILD_DIR SECONDS}
TOP=$(cd "$(dirname "$0")/.." && pwd)
# FUZZ_TARGETS picks some, e.g. FUZZ_TARGETS="demux_fuzz rtp_fuzz".
read -r -a TARGETS <<<"${FUZZ_TARGETS:-demux_fuzz rtp_fuzz receive_fuzz ts_fuzz http_fuzz cmdline_fuzz params_fuzz}"
declare -A DICTIONARY=([demux_fuzz]=mpeg [rtp_fuzz]=mpeg [receive_fuzz]=receive [ts_fuzz]=mpeg [http_fuzz]=http
  [cmdline_fuzz]=cmdline [params_fuzz]=params)

work=$(mktemp -d /tmp/zendro-fuzz-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$BUILD/crashes" "$BUILD/logs"

run_target() {
  local target=$1
  local corpus=$BUILD/corpus/$target
  [ "$smoke" = yes ] && corpus=$work/corpus-$target
  mkdir -p "$corpus" "$work/tmp-$target"
  local start rc=0
  # The targets' own files go to a folder removed with this run's.
  export TMPDIR=$work/tmp-$target
  local common=(-close_fd_mask=3 -artifact_prefix="$BUILD/crashes/$target-")
  local regressions=("$BUILD/regressions/$target"/*)
  # One of them feeds 14 MB, which at nice 19 on a busy machine can take minutes.
  if [ -e "${regressions[0]}" ]; then
    nice -n 19 "$BUILD/$target" "${common[@]}" -timeout=1200 "${regressions[@]}" \
      >"$BUILD/logs/$target-regressions.log" 2>&1 || rc=$?
  fi
  start=$(date +%s)
  # At nice 19 on a busy machine a target gets far less than its wall time:
  # the CPU seconds are measured too.
  if [ "$rc" -eq 0 ]; then
    nice -n 19 /usr/bin/time -f '%U %S' -o "$work/$target.cpu" "$BUILD/$target" "${common[@]}" \
      -timeout=300 -max_total_time="$RUN_SECONDS" -print_final_stats=1 -dict="$TOP/fuzz/${DICTIONARY[$target]}.dict" \
      "$corpus" "$BUILD/seeds/$target" >"$BUILD/logs/$target.log" 2>&1 || rc=$?
  fi
  echo "$(($(date +%s) - start)) $rc" >"$work/$target.result"
}

for target in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do
    wait -n || true
  done
  echo "fuzz: $target for ${RUN_SECONDS}s"
  run_target "$target" &
done
wait

failed=0
printf '%-14s %12s %8s %8s %8s %8s  %s\n' target executions cov ft seconds cpu-s result
for target in "${TARGETS[@]}"; do
  read -r seconds rc <"$work/$target.result"
  log=$BUILD/logs/$target.log
  # A target that crashed early may have printed none of these.
  cpu=$(awk 'NF == 2 && $1 ~ /^[0-9.]+$/ { printf "%.0f", $1 + $2 }' "$work/$target.cpu" 2>/dev/null || true)
  executions=$( (sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null || true) | tail -1)
  cov=$( (grep -o 'cov: [0-9]*' "$log" 2>/dev/null || true) | tail -1 | cut -d' ' -f2)
  ft=$( (grep -o 'ft: [0-9]*' "$log" 2>/dev/null || true) | tail -1 | cut -d' ' -f2)
  result=ok
  if [ "$rc" -ne 0 ]; then
    result=CRASH
    failed=1
  fi
  printf '%-14s %12s %8s %8s %8s %8s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$seconds" "${cpu:-?}" \
    "$result"
done
for target in "${TARGETS[@]}"; do
  read -r _ rc <"$work/$target.result"
  [ "$rc" -eq 0 ] && continue
  echo "--- $target ($BUILD/logs/$target*.log):"
  cat "$BUILD/logs/$target-regressions.log" "$BUILD/logs/$target.log" 2>/dev/null |
    grep -E 'SUMMARY|ERROR|expectation broken|Running:|Test unit written|runtime error' | head -12 || true
done
exit $failed
