#!/usr/bin/env bash
# Demo: a two-party call between two programs through the local stand-in service.
#   installs what is missing, builds, starts the local service in a network namespace of
#   its own (it serves HTTPS on port 443), signs a token for "ann" and one for "bob", then
#   runs each program under its own page driver: both register, ann calls bob, both pages
#   start the call, each hears the other's tone (ann 440 Hz, bob 1000 Hz) and receives the
#   other's synthetic camera pattern, ann mutes and unmutes, stops and restarts her camera,
#   then hangs up. Each page's statuses are printed as they arrive, prefixed with its name
#   (the media log's start-up blobs left out). With a display ($DISPLAY) the call windows
#   show on it; without one the programs run on an X server of their own (Xvfb) and a
#   screenshot of each call window is saved in build/demo/ (the paths are printed when
#   taken, in the middle of the call). README.md lists what is printed, in its order.
#   CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the build's parallelism. An interrupt
#   (Ctrl-C) closes both programs, stops what the demo started and exits with 130.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${PLV_DEMO_IN_NAMESPACE:-}" != 1 ]; then
  bash scripts/install-deps.sh
  # The same configuration as scripts/test.sh's, so the tests reuse what the demo compiled.
  . scripts/build-config.sh
  plv_configure build
  plv_build build --target plenvoxmac pagedriver plv_localservice_cli plv_window_grab
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  exec $SUDO env PLV_DEMO_IN_NAMESPACE=1 DISPLAY="${DISPLAY:-}" XAUTHORITY="${XAUTHORITY:-}" \
    unshare --net -- bash "$0"
fi

ip link set lo up
work=$(mktemp -d)
chmod 700 "$work"
service_pid=""
grab_job=""
xvfb_pid=""
pids=()
cleanup() {
  [ -n "$grab_job" ] && kill "$(cat "$work/grab.pid" 2>/dev/null)" 2>/dev/null && wait "$grab_job" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  [ -n "${PLV_DEMO_KEEP:-}" ] && cat "$work/service.log" >&2; rm -rf "$work"
}
trap cleanup EXIT
# An interrupt: each page driver ends its program's input, as a closed page does, and waits
# for the program to end; then the rest goes (cleanup). The drivers and the grab run in the
# background, where an interrupt does not reach them: they are told by their ids.
interrupted() {
  trap '' INT TERM
  set +e
  echo "demo: interrupted: closing the programs" >&2
  for f in "$work"/*.driver "$work/grab.pid"; do
    [ -s "$f" ] && kill -TERM "$(cat "$f")" 2>/dev/null
  done
  for pid in "${pids[@]}" $grab_job; do wait "$pid" 2>/dev/null; done
  grab_job=""
  exit 130
}
trap interrupted INT TERM

# No display: the programs draw on an X server of the demo's own, so their windows can be
# grabbed. It runs in a session of its own, out of reach of the terminal's interrupt, so it
# outlives the programs the interrupt closes.
if [ -z "${DISPLAY:-}" ]; then
  export XAUTHORITY="$work/Xauthority"
  : >"$XAUTHORITY"
  for n in $(seq 150 199); do
    [ -e "/tmp/.X$n-lock" ] && continue
    xauth add ":$n" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    setsid Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -auth "$XAUTHORITY" -displayfd 3 \
      3>"$work/xvfb.display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      [ -s "$work/xvfb.display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null && break
      sleep 0.1
    done
    [ -s "$work/xvfb.display" ] && break
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  done
  if [ -z "$xvfb_pid" ]; then
    echo "demo: no X server could start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$n"
  PLV_DEMO_GRAB=1
fi

# The deployment's scrambler constants: the service must scramble as the programs do.
constant() { sed -n "s/^#define $1 \(0x[0-9A-Fa-f]*\)u\$/\1/p" build/generated/plv_deployment.h; }
masks="$(constant PLV_MODP_FEEDBACK_MASK0),$(constant PLV_MODP_FEEDBACK_MASK1),$(constant PLV_MODP_FEEDBACK_MASK2),$(constant PLV_MODP_FEEDBACK_MASK3)"

mkdir -p "$work/service"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/secret"
chmod 600 "$work/secret"
build/tools/localservice/plv_localservice_cli serve --cert-folder "$work/service" \
  --secret-file "$work/secret" --key local --https-port 443 \
  --scrambler-mix "$(constant PLV_MODP_MIXING_CONSTANT)" --scrambler-mask "$masks" \
  --scrambler-mask32 "$(constant PLV_MODP_FEEDBACK_MASK32)" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -f "$work/service/ca.pem" ] && break; sleep 0.1; done

# Each program runs from a bundle copy of its own, so the build tree stays clean.
umask 077
for who in ann bob; do
  bundle="$work/$who/plenvoxmac.app"
  mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources"
  cp build/plenvoxmac.app/Contents/MacOS/plenvoxmac "$bundle/Contents/MacOS/"
  build/tools/localservice/plv_localservice_cli token --secret-file "$work/secret" --uid "$who" \
    --out "$work/$who.token" >/dev/null
done

# The start of both sessions: register, test mode (the page hears "videoreceived"), ready.
# The scripts hold the tokens: private to this run, removed with the work folder.
register() {
  echo "timeout 20000"
  echo "expect readyforconnection"
  echo 'send <connect hap="local" port="0" ssl="1" core="0"/>'
  echo "expect readyforauthentication"
  echo "send <registeruserjwt jwt=\"$(cat "$work/$1.token")\"/>"
  echo "expect <verifieduser>ok</verifieduser>"
  echo "send <set testmode='1'/>"
  # Each call window at its own place: ann's at the left of the screen, bob's at the right.
  echo "send <callwindowposition height='0' xoffset='$2' yoffset='0' force='1'/>"
  echo "signal $work/$1.ready"
}
{
  register ann 0
  echo "waitfile $work/bob.ready"
  echo "send <createcall uid='bob' type='phone' displayname='Bob'/>"
  echo "expect <createdcall direction='out' id='([0-9]+)'"
  echo "send <controlcall id='{1}'><call>start</call></controlcall>"
  echo "expect <call>active</call>"
  echo "expect <datachannel status='ok'/>"
  echo "expect <videoreceived/>"
  echo "sleep 1500"
  echo "send <get type='levels'/>"
  echo "expect levels="
  echo "signal $work/ann.showing"
  echo "send <controlcall id='{1}'><sound>mute</sound></controlcall>"
  echo "expect <sound>mute</sound>"
  echo "sleep 1000"
  echo "send <controlcall id='{1}'><sound>unmute</sound></controlcall>"
  echo "expect <sound>unmute</sound>"
  echo "send <controlcall id='{1}'><video_local>stop</video_local></controlcall>"
  echo "expect <video_local>stop</video_local>"
  echo "sleep 1000"
  echo "send <controlcall id='{1}'><video_local>start</video_local></controlcall>"
  echo "expect <video_local>start</video_local>"
  echo "sleep 1500"
  echo "send <get type='levels'/>"
  echo "expect levels="
  echo "send <controlcall id='{1}'><call>stop</call></controlcall>"
  echo "expect <call>terminated</call>"
  echo "send <closedriver/>"
  echo "exit 66"
} >"$work/ann.session"
{
  register bob 100
  echo "timeout 30000"
  echo "expect <createdcall direction='in' id='([0-9]+)'"
  echo "send <controlcall id='{1}'><call>start</call></controlcall>"
  echo "expect <call>active</call>"
  echo "expect <datachannel status='ok'/>"
  echo "expect <videoreceived/>"
  echo "sleep 1500"
  echo "send <get type='levels'/>"
  echo "expect levels="
  echo "signal $work/bob.showing"
  echo "sleep 1000"
  echo "send <get type='levels'/>"
  echo "expect levels="
  echo "expect <call>terminated</call>"
  echo "send <closedriver/>"
  echo "exit 66"
} >"$work/bob.session"

export SSL_CERT_FILE="$work/service/ca.pem" XDG_RUNTIME_DIR="$work"
[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
# The call windows paint with the raster engine; Qt's GL integration would only add the
# machine's GL libraries to the programs.
export QT_XCB_GL_INTEGRATION=none
echo "demo: ann calls bob; a page's \"levels\" are the received and sent audio levels and a"
echo "demo: luma sum of the last picture received (a tone of half scale is about 11585)"
if [ "${PLV_DEMO_GRAB:-}" = 1 ]; then
  # Started before the programs: it keeps their windows grabbable; it grabs them once both
  # pages have seen the far pictures for a while.
  # Each background command writes its own id before it starts, for the interrupt.
  sh -c 'echo $$ >"$0"; exec "$@"' "$work/grab.pid" \
    build/tests/e2e/plv_window_grab --after "$work/ann.showing" --after "$work/bob.showing" build/demo \
    "ann=$work/ann/plenvoxmac.app/Contents/MacOS/plenvoxmac" \
    "bob=$work/bob/plenvoxmac.app/Contents/MacOS/plenvoxmac" | sed -u "s/^/demo: /" &
  grab_job=$!
  sleep 0.5
fi
for who in ann bob; do
  hz=440
  [ "$who" = bob ] && hz=1000
  # Ignored in the pipeline too: the interrupt reaches the driver only through this script,
  # and the filters stay to print what the driver says while its program closes.
  (trap '' INT
   PLV_DEVICES=synthetic PLV_SYNTHETIC_TONE_HZ=$hz sh -c 'echo $$ >"$0"; exec "$@"' "$work/$who.driver" \
     build/tools/pagedriver/pagedriver "$work/$who.session" -- \
     "$work/$who/plenvoxmac.app/Contents/MacOS/plenvoxmac" 2>&1 |
     grep --line-buffered -v "type='startup'" | sed -u "s/^/[$who] /"; exit "${PIPESTATUS[0]}") &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
if [ -n "$grab_job" ]; then
  wait "$grab_job" || echo "demo: the call windows could not be grabbed" >&2
  grab_job=""
fi
if [ "$status" -ne 0 ]; then
  echo "demo: the call did not complete (see the statuses above)" >&2
fi
exit "$status"
