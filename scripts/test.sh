#!/usr/bin/env bash
# Builds and runs the test suite.
#   scripts/test.sh            default build and suite, then the ASan+UBSan and TSan subsets
#   scripts/test.sh default    only the default build and suite
#   scripts/test.sh asan|tsan  only that sanitizer subset (asan also runs the fuzz smoke pass)
# Build trees: build/ (default), build-asan/, build-tsan/. The time of each phase is printed
# at the end, whether the run passed or not. CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL, when set, choose how many jobs and tests run at once (else one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}

bash scripts/install-deps.sh
# The same configuration as the demo's (ccache, parallelism): see the file.
. scripts/build-config.sh

phases=()
report() {
  local rc=$?
  if [ ${#phases[@]} -gt 0 ]; then
    echo "---- phase times ----"
    printf '%s\n' "${phases[@]}"
  fi
  exit $rc
}
trap report EXIT

# timed <label> <command...>: runs the command and records how long it took.
timed() {
  local label=$1; shift
  local start=$SECONDS rc=0
  "$@" || rc=$?
  local took=$((SECONDS - start))
  phases+=("$(printf '%-14s %4d min %02d s%s' "$label" $((took / 60)) $((took % 60)) \
    "$([ $rc -eq 0 ] || echo "  (failed: $rc)")")")
  return $rc
}

run_config() {
  local name=$1 dir=$2; shift 2
  plv_configure "$dir" "$@"
  timed "$name build" plv_build "$dir"
  timed "$name tests" plv_ctest "$dir" --output-on-failure --timeout 600
}

case "$what" in
  all|default) run_config default build ;;&
  all|asan) CC=clang CXX=clang++ run_config asan build-asan -DPLV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug ;;&
  all|tsan) run_config tsan build-tsan -DPLV_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;&
  all|default|asan|tsan) ;;
  *) echo "usage: $0 [all|default|asan|tsan]" >&2; exit 2 ;;
esac
