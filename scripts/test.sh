#!/usr/bin/env bash
# Builds and runs the test suite.
#   scripts/test.sh            default build and suite, then the ASan+UBSan and TSan subsets
#   scripts/test.sh default    only the default build and suite
#   scripts/test.sh asan|tsan  only that sanitizer subset (asan also runs the fuzz smoke pass)
# Build trees: build/ (default), build-asan/, build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
jobs=$(nproc)

bash scripts/install-deps.sh

run_config() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

case "$what" in
  all|default) run_config build ;;&
  all|asan) CC=clang CXX=clang++ run_config build-asan -DPLV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug ;;&
  all|tsan) run_config build-tsan -DPLV_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;&
  all|default|asan|tsan) ;;
  *) echo "usage: $0 [all|default|asan|tsan]" >&2; exit 2 ;;
esac
