#!/usr/bin/env bash
# Writes the native-messaging host manifest that lets a browser extension start the built
# program and talk to it over standard input and output.
#
#   scripts/native-host-manifest.sh [options] ORIGIN...
#
# ORIGIN: the extension allowed to start the program, as "chrome-extension://<id>/" or as
# the bare 32-letter id; the trailing "/" is added when missing. At least one.
#
# Options:
#   --bundle DIR   the application bundle (default: build/plenvoxmac.app of this checkout)
#   --name NAME    the host name the extension connects to (default: plenvoxmac); lower-case
#                  letters, digits, "_" and ".", no leading, trailing or double "."
#   --system       write into the system-wide folders (needs root) instead of the user's
#   --dir DIR      write into DIR only (for tests and other browsers)
#
# By default the manifest goes to the per-user folders of Chromium and Chrome:
#   ~/.config/chromium/NativeMessagingHosts/ and ~/.config/google-chrome/NativeMessagingHosts/
# With --system: /etc/chromium/native-messaging-hosts/ and /etc/opt/chrome/native-messaging-hosts/
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bundle="$root/build/plenvoxmac.app"
name="plenvoxmac"
system=0
dirs=()
origins=()

die() {
  echo "native-host-manifest: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --bundle) [ $# -ge 2 ] || die "--bundle needs a folder"; bundle="$2"; shift 2 ;;
    --name) [ $# -ge 2 ] || die "--name needs a name"; name="$2"; shift 2 ;;
    --system) system=1; shift ;;
    --dir) [ $# -ge 2 ] || die "--dir needs a folder"; dirs+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; origins+=("$@"); break ;;
    -*) die "unknown option $1" ;;
    *) origins+=("$1"); shift ;;
  esac
done

# The browser's rule for host names.
if ! [[ "$name" =~ ^[a-z0-9_]+(\.[a-z0-9_]+)*$ ]]; then
  die "host name \"$name\": lower-case letters, digits, \"_\" and single inner \".\" only"
fi

[ ${#origins[@]} -gt 0 ] || die "name at least one extension origin (chrome-extension://<id>/)"
allowed=()
for origin in "${origins[@]}"; do
  id="${origin#chrome-extension://}"
  id="${id%/}"
  # Extension ids are 32 letters from a to p.
  [[ "$id" =~ ^[a-p]{32}$ ]] || die "\"$origin\" is not an extension origin (chrome-extension://<32 letters a-p>/)"
  allowed+=("chrome-extension://$id/")
done

[ -d "$bundle" ] || die "no bundle at $bundle (build it first)"
program="$(cd "$bundle" && pwd -P)/Contents/MacOS/plenvoxmac"
[ -x "$program" ] || die "no program at $program (build it first)"

if [ ${#dirs[@]} -eq 0 ]; then
  if [ "$system" -eq 1 ]; then
    dirs=(/etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts)
  else
    config="${XDG_CONFIG_HOME:-$HOME/.config}"
    dirs=("$config/chromium/NativeMessagingHosts" "$config/google-chrome/NativeMessagingHosts")
  fi
fi

# JSON string: the path and origins hold no quote or backslash (checked above for origins;
# the path is escaped all the same).
json_string() {
  local s="${1//\\/\\\\}"
  printf '"%s"' "${s//\"/\\\"}"
}

origins_json=""
for a in "${allowed[@]}"; do
  origins_json+="${origins_json:+, }$(json_string "$a")"
done

for dir in "${dirs[@]}"; do
  mkdir -p "$dir"
  file="$dir/$name.json"
  tmp="$(mktemp "$dir/.$name.XXXXXX")"
  cat >"$tmp" <<EOF
{
  "name": $(json_string "$name"),
  "description": "plenvoxmac video call client",
  "path": $(json_string "$program"),
  "type": "stdio",
  "allowed_origins": [$origins_json]
}
EOF
  chmod 644 "$tmp"
  mv -f "$tmp" "$file"
  echo "$file"
done
