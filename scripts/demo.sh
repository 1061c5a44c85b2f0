#!/usr/bin/env bash
# Demo: one whole page session against the local stand-in service.
#   installs what is missing, builds, starts the local service in a network namespace of
#   its own (it serves HTTPS on port 443), signs a test token, then runs the program under
#   the page driver: connect, readyforauthentication, registeruserjwt, verifieduser ok,
#   get version, closedriver. Prints every status the page receives.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${PLV_DEMO_IN_NAMESPACE:-}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j 4 --target plenvoxmac pagedriver plv_localservice_cli
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  exec $SUDO env PLV_DEMO_IN_NAMESPACE=1 unshare --net -- bash "$0"
fi

ip link set lo up
work=$(mktemp -d)
chmod 700 "$work"
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [ -n "${PLV_DEMO_KEEP:-}" ] && cat "$work/service.log" >&2; rm -rf "$work"
}
trap cleanup EXIT

# The program runs from a bundle copy, so the build tree stays clean.
bundle="$work/plenvoxmac.app"
mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources"
cp build/plenvoxmac.app/Contents/MacOS/plenvoxmac "$bundle/Contents/MacOS/"

mkdir -p "$work/service"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/secret"
chmod 600 "$work/secret"
build/tools/localservice/plv_localservice_cli serve --cert-folder "$work/service" \
  --secret-file "$work/secret" --key local --https-port 443 >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -f "$work/service/ca.pem" ] && break; sleep 0.1; done
build/tools/localservice/plv_localservice_cli token --secret-file "$work/secret" --uid demo-user \
  --out "$work/token" >/dev/null

# The script holds the token: private to this run, removed with the work folder.
umask 077
{
  echo "timeout 15000"
  echo "expect readyforconnection"
  echo 'send <connect hap="local" port="0" ssl="1" core="0"/>'
  echo "expect readyforauthentication"
  echo "send <registeruserjwt jwt=\"$(cat "$work/token")\"/>"
  echo "expect verifieduser.*ok"
  echo 'send <get type="version"/>'
  echo "expect set version="
  echo "send <closedriver/>"
  echo "exit 66"
} >"$work/session"

export SSL_CERT_FILE="$work/service/ca.pem" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"
status=0
build/tools/pagedriver/pagedriver "$work/session" -- "$bundle/Contents/MacOS/plenvoxmac" || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: the session did not complete (see the statuses above)" >&2
fi
exit "$status"
