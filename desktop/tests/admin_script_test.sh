#!/bin/bash
# The administrator script in its test mode, run as an unprivileged user
# (uid 65534 when this runs as root) against a temporary plug-in folder,
# with the platform's stand-in tools and fake daemon tools.
#
#   admin_script_test.sh SCRIPT STANDIN_TOOLS
set -u
SCRIPT_FILE="$1"
STANDINS="$(cd "$2" && pwd)"
SCRIPT_TEXT="$(cat "$SCRIPT_FILE")"
BID="ca.durnix.velmo.driver"
NOBODY=65534

ROOT="$(mktemp -d)"
trap 'rm -rf "$ROOT"' EXIT
chmod 755 "$ROOT"
WORK_DIR="$ROOT/work"
mkdir "$WORK_DIR"
if [ "$(id -u)" = 0 ]; then chown "$NOBODY:$NOBODY" "$WORK_DIR"; fi
FAILS=0

as_user() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid="$NOBODY" --regid="$NOBODY" --clear-groups "$@"
  else
    "$@"
  fi
}

# A fresh case folder owned by the unprivileged user: HAL, tools, fake bin.
new_case() {
  CASE="$(mktemp -d "$ROOT/case.XXXXXX")"
  HAL="$CASE/hal"
  TOOLS="$CASE/tools"
  BIN="$CASE/bin"
  mkdir -p "$HAL" "$TOOLS" "$BIN"
  for t in PlistBuddy plutil ditto xattr codesign; do ln -s "$STANDINS/$t" "$TOOLS/$t"; done
  # A fake daemon: pgrep prints the pid in "pid"; killall replaces it with a
  # new one ("respawn"), stops it for good ("stuck") or finds none; the
  # kickstart succeeds only when "kickstart" says "ok"; "appear" counts
  # the polls until a daemon starts on its own.
  cat >"$BIN/pgrep" <<'FAKE'
#!/bin/bash
d="$(dirname "$0")"
if [ -f "$d/appear" ]; then
  n="$(cat "$d/appear")"
  if [ "$n" -le 0 ]; then echo 700 >"$d/pid"; rm -f "$d/appear"; else echo $((n - 1)) >"$d/appear"; fi
fi
[ -f "$d/pid" ] && cat "$d/pid"
exit 0
FAKE
  cat >"$BIN/killall" <<'FAKE'
#!/bin/bash
d="$(dirname "$0")"
[ -f "$d/pid" ] || exit 1
case "$(cat "$d/mode" 2>/dev/null)" in
stuck) rm -f "$d/pid" ;;
*) echo $(($(cat "$d/pid") + 1)) >"$d/pid" ;;
esac
exit 0
FAKE
  cat >"$BIN/launchctl" <<'FAKE'
#!/bin/bash
d="$(dirname "$0")"
[ "$(cat "$d/kickstart" 2>/dev/null)" = ok ] || exit 1
echo 900 >"$d/pid"
FAKE
  chmod +x "$BIN"/*
  if [ "$(id -u)" = 0 ]; then chown -R "$NOBODY:$NOBODY" "$CASE"; fi
}

# make_bundle DIR [VERSION [ID]]: a driver bundle folder velmo.driver in DIR.
make_bundle() {
  local b="$1/velmo.driver"
  mkdir -p "$b/Contents/MacOS"
  cat >"$b/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>${3:-$BID}</string>
  <key>CFBundleVersion</key>
  <string>${2:-1.0}</string>
</dict>
</plist>
PLIST
  printf 'plug-in %s\n' "${2:-1.0}" >"$b/Contents/MacOS/velmo"
}

# make_archive NAME [extra tar arguments...]: archive of a fresh bundle in
# $CASE/src, made readable to the unprivileged user.
make_archive() {
  local name="$1"
  shift
  rm -rf "$CASE/src"
  mkdir -p "$CASE/src"
  make_bundle "$CASE/src" "${VERSION:-2.0}"
  if [ -n "${PREPARE:-}" ]; then (cd "$CASE/src" && eval "$PREPARE"); fi
  tar -cf "$CASE/$name" -C "$CASE/src" "$@" velmo.driver 2>/dev/null
  chmod 644 "$CASE/$name"
  ARCHIVE="$CASE/$name"
  DIGEST="$(sha256sum "$ARCHIVE" | cut -d ' ' -f 1)"
}

# put NAME VALUE: a state file of the fake daemon tools.
put() {
  echo "$2" >"$BIN/$1"
  if [ "$(id -u)" = 0 ]; then chown "$NOBODY:$NOBODY" "$BIN/$1"; fi
}

run_script() {
  OUT="$(as_user env VELMO_ADMIN_TEST_HAL="$HAL" VELMO_ADMIN_TEST_TOOLS="$TOOLS" \
    VELMO_ADMIN_TEST_WORK="$WORK_DIR" \
    ${USE_BIN:+VELMO_ADMIN_TEST_BIN="$BIN"} VELMO_ADMIN_TEST_TICK=0 \
    bash -c "$SCRIPT_TEXT" velmo-admin "$@" 2>"$CASE/stderr")"
  STATUS=$?
  ERR="$(cat "$CASE/stderr")"
}

check() {
  local what="$1" got="$2" want="$3"
  if [ "$got" != "$want" ]; then
    echo "FAIL $what: got [$got] want [$want]"
    FAILS=$((FAILS + 1))
  else
    echo "ok   $what"
  fi
}

installed_version() {
  "$STANDINS/plutil" -extract CFBundleVersion raw -o - "$HAL/velmo.driver/Contents/Info.plist" 2>/dev/null
}

# --- install, uninstall, restart, absent ---
new_case
make_archive driver.tar
run_script install "$ARCHIVE" "$DIGEST"
check "install: answer" "$STATUS:$OUT" "0:velmo-driver-ok:installed"
check "install: bundle in place" "$(installed_version)" "2.0"
check "install: nothing staged left" "$(find "$HAL" -mindepth 1 -maxdepth 1 | wc -l)" "1"
check "install: permissions normalised" "$(stat -c %a "$HAL/velmo.driver/Contents/MacOS/velmo")" "644"
run_script uninstall
check "uninstall: answer" "$STATUS:$OUT" "0:velmo-driver-ok:uninstalled"
check "uninstall: bundle gone" "$([ -e "$HAL/velmo.driver" ] && echo there || echo gone)" "gone"
run_script uninstall
check "uninstall when absent" "$STATUS:$OUT" "0:velmo-driver-ok:absent"
run_script restart
check "restart without fake daemon tools" "$STATUS:$OUT" "0:velmo-driver-ok:restarted"
run_script reinstall
check "unknown action" "$STATUS:$ERR" "1:velmo-driver-error:bad-args:unknown action"

# --- not root and no test folder ---
OUT="$(as_user env -u VELMO_ADMIN_TEST_HAL bash -c "$SCRIPT_TEXT" velmo-admin restart 2>&1)"
check "not root" "$OUT" "velmo-driver-error:not-root:not running with administrator privileges"

# --- digest and archive arguments ---
new_case
make_archive driver.tar
UPPER="$(printf '%s' "$DIGEST" | tr a-f A-F)"
run_script install "$ARCHIVE" "$UPPER"
check "upper-case digest" "$STATUS:$ERR" "1:velmo-driver-error:bad-args:expected hash is not hex"
run_script install "$ARCHIVE" "${DIGEST:1}"
check "short digest" "$STATUS:$ERR" "1:velmo-driver-error:bad-args:expected hash is not 64 characters"
run_script install "$CASE/none.tar" "$DIGEST"
check "archive missing" "$STATUS:$ERR" "1:velmo-driver-error:missing-bundle:driver archive not found"
WRONG="$(printf '%064d' 0)"
run_script install "$ARCHIVE" "$WRONG"
check "hash mismatch" "$STATUS:$ERR" \
  "1:velmo-driver-error:hash-mismatch:archive hash $DIGEST is not the bundled $WRONG"

# --- archives that must be refused; an old driver stays in place ---
refuse() {
  local what="$1" want="$2"
  shift 2
  new_case
  VERSION=1.0 make_bundle "$HAL" 1.0
  if [ "$(id -u)" = 0 ]; then chown -R "$NOBODY:$NOBODY" "$HAL"; fi
  make_archive bad.tar "$@"
  run_script install "$ARCHIVE" "$DIGEST"
  check "$what: refused" "$STATUS:$ERR" "1:velmo-driver-error:$want"
  check "$what: old driver kept" "$(installed_version)" "1.0"
  check "$what: nothing else in HAL" "$(find "$HAL" -mindepth 1 -maxdepth 1 | wc -l)" "1"
  PREPARE=""
}
PREPARE='mkdir -p velmo.driver/Contents/x; echo evil >outside' \
  refuse "'..' entry" "unpack:archive holds more than velmo.driver" \
  --transform 's,^velmo\.driver/Contents/x,velmo.driver/Contents/x/../../../outside,' -P
PREPARE='echo extra >extra' refuse "extra top-level entry" \
  "unpack:archive holds more than velmo.driver" extra
PREPARE='ln -s /etc/passwd velmo.driver/Contents/link' refuse "symbolic link" \
  "unpack:archive holds a link or special file"
PREPARE='ln velmo.driver/Contents/MacOS/velmo velmo.driver/Contents/hard' refuse "hard link" \
  "unpack:archive holds a link or special file"
PREPARE='chmod 4755 velmo.driver/Contents/MacOS/velmo' refuse "setuid entry" \
  "unpack:archive holds a setuid or setgid entry"
PREPARE='chmod 2755 velmo.driver/Contents/MacOS' refuse "setgid folder" \
  "unpack:archive holds a setuid or setgid entry"
# shellcheck disable=SC2016 # expanded by the eval in make_archive
PREPARE='sed -i "s/$BID/com.example.other/" velmo.driver/Contents/Info.plist' \
  refuse "other bundle id" "bad-bundle:unexpected bundle id"
new_case
head -c 3000 /dev/urandom >"$CASE/junk.tar"
chmod 644 "$CASE/junk.tar"
run_script install "$CASE/junk.tar" "$(sha256sum "$CASE/junk.tar" | cut -d ' ' -f 1)"
check "unreadable archive" "$STATUS:$ERR" "1:velmo-driver-error:unpack:unreadable archive"
if [ "$(id -u)" = 0 ]; then
  PREPARE='mknod velmo.driver/Contents/dev c 1 3' refuse "device file" \
    "unpack:archive holds a link or special file"
fi

# --- a foreign bundle at DEST is never removed ---
new_case
make_bundle "$HAL" 1.0 com.example.other
if [ "$(id -u)" = 0 ]; then chown -R "$NOBODY:$NOBODY" "$HAL"; fi
make_archive driver.tar
run_script install "$ARCHIVE" "$DIGEST"
check "install over foreign" "$STATUS:$ERR" \
  "1:velmo-driver-error:foreign:$HAL/velmo.driver exists and is not velmo.driver"
run_script uninstall
check "uninstall foreign" "$STATUS:$ERR" \
  "1:velmo-driver-error:foreign:$HAL/velmo.driver is not velmo.driver; not removing it"
check "foreign bundle kept" "$("$STANDINS/PlistBuddy" -c 'Print :CFBundleIdentifier' \
  "$HAL/velmo.driver/Contents/Info.plist")" "com.example.other"

# --- an update replaces the old bundle ---
new_case
make_bundle "$HAL" 1.0
if [ "$(id -u)" = 0 ]; then chown -R "$NOBODY:$NOBODY" "$HAL"; fi
make_archive driver.tar
run_script install "$ARCHIVE" "$DIGEST"
check "update: answer" "$STATUS:$OUT" "0:velmo-driver-ok:installed"
check "update: new version" "$(installed_version)" "2.0"
check "update: old bundle gone" "$(find "$HAL" -mindepth 1 -maxdepth 1 | wc -l)" "1"

# --- quarantine that cannot be removed ---
new_case
make_bundle "$HAL" 1.0
rm "$TOOLS/xattr"
# shellcheck disable=SC2016 # the fake tool's own arguments
printf '#!/bin/bash\n[ "$1" = -lr ] && echo "$2: com.apple.quarantine"\nexit 0\n' >"$TOOLS/xattr"
chmod +x "$TOOLS/xattr"
if [ "$(id -u)" = 0 ]; then chown -R "$NOBODY:$NOBODY" "$CASE"; fi
make_archive driver.tar
run_script install "$ARCHIVE" "$DIGEST"
check "quarantine left" "$STATUS:$ERR" "1:velmo-driver-error:quarantine:could not remove the download quarantine from the driver; it was not installed"
check "quarantine: old driver kept" "$(installed_version)" "1.0"
check "quarantine: new copy removed" "$(find "$HAL" -mindepth 1 -maxdepth 1 | wc -l)" "1"

# --- the restart procedure with fake daemon tools ---
USE_BIN=1
new_case
put "pid" 100
run_script restart
check "restart: daemon respawned" "$STATUS:$OUT" "0:velmo-driver-ok:restarted"
check "restart: new pid" "$(cat "$BIN/pid")" "101"

new_case
put "pid" 100
put "mode" stuck
run_script restart
check "restart time-out" "$STATUS:$ERR" "1:velmo-driver-error:restart-timeout:Core Audio was stopped but did not come back within 10 seconds; restart the Mac"

new_case
run_script restart
check "no daemon and none starts" "$STATUS:$ERR" "1:velmo-driver-error:restart-timeout:Core Audio was stopped but did not come back within 10 seconds; restart the Mac"

new_case
put "appear" 5
run_script restart
check "no daemon, one starts later" "$STATUS:$OUT" "0:velmo-driver-ok:restarted"

new_case
put "kickstart" ok
run_script restart
check "no daemon, kickstart starts one" "$STATUS:$OUT" "0:velmo-driver-ok:restarted"

new_case
put "pid" 100
put "mode" stuck
rm "$BIN/killall"
printf '#!/bin/bash\nexit 1\n' >"$BIN/killall"
chmod +x "$BIN/killall"
run_script restart
check "kill and kickstart refused" "$STATUS:$ERR" "1:velmo-driver-error:restart:macOS refused to restart Core Audio; run sudo killall coreaudiod in Terminal, or restart the Mac"
USE_BIN=""

check "no work folder left behind" \
  "$(find "$WORK_DIR" -mindepth 1 -maxdepth 1 | wc -l)" "0"

if [ "$FAILS" != 0 ]; then
  echo "$FAILS failed"
  exit 1
fi
echo "all passed"
