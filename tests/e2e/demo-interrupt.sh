#!/usr/bin/env bash
# An interrupt (Ctrl-C: SIGINT to the demo's process group) while the demo's call runs stops
# the demo at once with 130, and nothing it started is left running.
#   demo-interrupt.sh SOURCE_DIR   (the demo's programs built in SOURCE_DIR/build)
set -u
[ "$(id -u)" -eq 0 ] || { echo "needs root (a network namespace of its own)"; exit 77; }
src=$1
out=$(mktemp)
# The demo's temporary folders go in one of the test's own: left empty by a clean stop.
tmp=$(mktemp -d)
demo=""
started=()
descendants() {
  local p c
  for p in "$@"; do
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do echo "$c"; descendants "$c"; done
  done
}
alive() { local p; for p in "$@"; do [ -e /proc/"$p" ] && ! grep -q '^State:.*Z' /proc/"$p"/status 2>/dev/null && echo "$p"; done; }
finish() {
  # Whatever the demo left, by the ids seen while it ran.
  local left
  left=$(alive $demo "${started[@]}")
  [ -n "$left" ] && kill -KILL $left 2>/dev/null
  rm -rf "$out" "$tmp"
}
trap finish EXIT

# A process group of its own where the interrupt is not ignored: as started from a terminal.
unset DISPLAY
set -m
(cd "$src" && TMPDIR=$tmp exec unshare --net -- env PLV_DEMO_IN_NAMESPACE=1 bash scripts/demo.sh) >"$out" 2>&1 &
demo=$!
set +m
for _ in $(seq 900); do
  grep -q "<call>active</call>" "$out" && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "<call>active</call>" "$out"; then
  echo "FAIL: the demo's call did not start"; cat "$out"; exit 1
fi
started=($(descendants "$demo"))
t0=$(date +%s%N)
kill -INT -- -"$demo"
for _ in $(seq 300); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
elapsed_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
status=0
if kill -0 "$demo" 2>/dev/null; then
  echo "FAIL: the demo still runs 30 s after the interrupt"; status=1
else
  wait "$demo"; rc=$?
  [ "$rc" -eq 130 ] || { echo "FAIL: the demo exited with $rc, not 130"; status=1; }
  [ "$elapsed_ms" -le 15000 ] || { echo "FAIL: the demo took $elapsed_ms ms to stop"; status=1; }
fi
left=$(alive "${started[@]}")
if [ -n "$left" ]; then
  echo "FAIL: still running after the demo: $(for p in $left; do tr '\0' ' ' </proc/$p/cmdline; echo; done)"
  status=1
fi
[ -z "$(ls -A "$tmp")" ] || { echo "FAIL: left in the temporary folder: $(ls -A "$tmp")"; status=1; }
grep -q "^\[ann\] interrupted" "$out" && grep -q "^\[bob\] interrupted" "$out" ||
  { echo "FAIL: a page driver did not close its program"; status=1; }
[ "$status" -eq 0 ] && echo "stopped in $elapsed_ms ms" || cat "$out"
exit "$status"
