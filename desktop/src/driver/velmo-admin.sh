#!/bin/bash
# velmo's administrator script: installs, removes or reloads the microphone
# driver. The app hands it inline to the password prompt, so it runs as root
# and trusts nothing of the app but the archive path: the archive is checked
# against the digest and the signing team built into the app, unpacked
# without links, special files or set-id bits, and swapped in only once the
# new bundle has passed every check, so a failed install leaves the old
# driver in place.
#
# Usage: velmo-admin install ARCHIVE DIGEST | uninstall | restart
# Output: one line "velmo-driver-ok:WORD" on stdout, or
# "velmo-driver-error:KIND:DETAIL" on stderr and exit status 1.
set -u

BID="ca.durnix.velmo.driver"
# The signing team is filled in by the build; an unfilled value never matches.
TEAM="@VELMO_DRIVER_TEAM_ID@"
HAL="/Library/Audio/Plug-Ins/HAL"
WORK_TEMPLATE="/var/tmp/velmo-driver.XXXXXX"
DAEMON_JOB="system/com.apple.audio.coreaudiod"
TICK=0.25
POLLS=40

TAR=/usr/bin/tar
SHASUM=/usr/bin/shasum
PLISTBUDDY=/usr/libexec/PlistBuddy
DITTO=/usr/bin/ditto
XATTR=/usr/bin/xattr
CODESIGN=/usr/bin/codesign
KILLALL=/usr/bin/killall
LAUNCHCTL=/bin/launchctl
PGREP=/usr/bin/pgrep

fail() {
  printf 'velmo-driver-error:%s:%s\n' "$1" "$2" >&2
  exit 1
}

TEST_MODE=0
TEST_RESTART=0
if [ "$(id -u)" != 0 ]; then
  if [ -z "${VELMO_ADMIN_TEST_HAL:-}" ]; then
    fail not-root "not running with administrator privileges"
  fi
  TEST_MODE=1
  HAL="$VELMO_ADMIN_TEST_HAL"
  # Tests running side by side each count their own work folders.
  if [ -n "${VELMO_ADMIN_TEST_WORK:-}" ]; then
    WORK_TEMPLATE="$VELMO_ADMIN_TEST_WORK/velmo-driver.XXXXXX"
  fi
  # Machines without the system's own tools point at stand-ins here.
  if [ -n "${VELMO_ADMIN_TEST_TOOLS:-}" ]; then
    PLISTBUDDY="$VELMO_ADMIN_TEST_TOOLS/PlistBuddy"
    DITTO="$VELMO_ADMIN_TEST_TOOLS/ditto"
    XATTR="$VELMO_ADMIN_TEST_TOOLS/xattr"
    CODESIGN="$VELMO_ADMIN_TEST_TOOLS/codesign"
  fi
  if [ -n "${VELMO_ADMIN_TEST_BIN:-}" ]; then
    TEST_RESTART=1
    KILLALL="$VELMO_ADMIN_TEST_BIN/killall"
    LAUNCHCTL="$VELMO_ADMIN_TEST_BIN/launchctl"
    PGREP="$VELMO_ADMIN_TEST_BIN/pgrep"
    TICK="${VELMO_ADMIN_TEST_TICK:-0.01}"
  fi
fi
DEST="$HAL/velmo.driver"

bundle_id() {
  "$PLISTBUDDY" -c 'Print :CFBundleIdentifier' "$1/Contents/Info.plist" 2>/dev/null
}

# Any valid signature is not enough: only one made by velmo's team passes.
signed_by_team() {
  "$CODESIGN" --verify --strict \
    -R="anchor apple generic and certificate leaf[subject.OU] = \"$TEAM\"" "$1" 2>/dev/null
}

daemon_pid() {
  "$PGREP" -x coreaudiod 2>/dev/null | head -n 1
}

restart_audio() {
  if [ "$TEST_MODE" = 1 ] && [ "$TEST_RESTART" = 0 ]; then
    return 0
  fi
  local old new i
  old="$(daemon_pid)"
  # Killing first: launchd refuses the kickstart on recent systems even for
  # root, while a killed daemon is started again and loads the plug-ins.
  if ! "$KILLALL" coreaudiod >/dev/null 2>&1; then
    if ! "$LAUNCHCTL" kickstart -k "$DAEMON_JOB" >/dev/null 2>&1 && [ -n "$old" ]; then
      fail restart "macOS refused to restart Core Audio; run sudo killall coreaudiod in Terminal, or restart the Mac"
    fi
  fi
  for ((i = 0; i < POLLS; i++)); do
    new="$(daemon_pid)"
    if [ -n "$new" ] && [ "$new" != "$old" ]; then
      return 0
    fi
    sleep "$TICK"
  done
  fail restart-timeout "Core Audio was stopped but did not come back within 10 seconds; restart the Mac"
}

WORK=""
STAGE=""
cleanup() {
  if [ -n "$STAGE" ]; then rm -rf "$STAGE"; fi
  if [ -n "$WORK" ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT

# Only plain files and folders under velmo.driver/ may come out of the
# archive: a link or device could point the root-owned copy anywhere.
check_listing() {
  local copy="$1" names="$WORK/names" long="$WORK/long"
  "$TAR" -tf "$copy" >"$names" 2>/dev/null || fail unpack "unreadable archive"
  "$TAR" -tvf "$copy" >"$long" 2>/dev/null || fail unpack "unreadable archive"
  if grep -v -e '^velmo\.driver$' -e '^velmo\.driver/' "$names" >/dev/null ||
    grep -F '..' "$names" >/dev/null; then
    fail unpack "archive holds more than velmo.driver"
  fi
  if grep -v -e '^-' -e '^d' "$long" >/dev/null || grep -F ' link to ' "$long" >/dev/null; then
    fail unpack "archive holds a link or special file"
  fi
  if cut -c1-10 "$long" | grep -e '^...[sS]' -e '^......[sS]' >/dev/null; then
    fail unpack "archive holds a setuid or setgid entry"
  fi
}

unpack() {
  local copy="$1" out="$WORK/x"
  mkdir "$out" || fail unpack "cannot unpack"
  "$TAR" -xf "$copy" -C "$out" --no-same-owner --no-same-permissions 2>/dev/null ||
    fail unpack "cannot unpack"
  # The listing was checked; the tree that came out is checked again.
  if [ "$(find "$out" -mindepth 1 -maxdepth 1 | wc -l)" != 1 ] || [ ! -d "$out/velmo.driver" ] ||
    [ -L "$out/velmo.driver" ]; then
    fail unpack "archive holds more than velmo.driver"
  fi
  if [ -n "$(find "$out" \( -type l -o \( ! -type f ! -type d \) -o -perm -4000 -o -perm -2000 \) -print)" ]; then
    fail unpack "archive holds a link or special file"
  fi
  chmod -R u=rwX,go=rX "$out/velmo.driver" || fail unpack "cannot unpack"
}

# The old bundle stays in place until the new one has passed every check;
# the swap is two renames within HAL and is undone if the second fails.
swap_in() {
  local new="$1" old="$STAGE/old.driver"
  if [ -e "$DEST" ] || [ -L "$DEST" ]; then
    mv "$DEST" "$old" || fail copy "cannot remove the old driver"
  fi
  if ! mv "$new" "$DEST"; then
    if [ -e "$old" ]; then mv "$old" "$DEST"; fi
    fail copy "cannot copy the driver"
  fi
}

install_driver() {
  local archive="${1:-}" digest="${2:-}" copy got src new
  case "$digest" in
  "" | *[!0-9a-f]*) fail bad-args "expected hash is not hex" ;;
  esac
  if [ "${#digest}" != 64 ]; then fail bad-args "expected hash is not 64 characters"; fi
  if [ ! -f "$archive" ]; then fail missing-bundle "driver archive not found"; fi

  WORK="$(mktemp -d "$WORK_TEMPLATE")" || {
    WORK=""
    fail work "cannot make a temporary folder"
  }
  copy="$WORK/driver.tar"
  cp "$archive" "$copy" || fail work "cannot copy the driver archive"
  got="$("$SHASUM" -a 256 "$copy" | cut -d ' ' -f 1)"
  if [ "$got" != "$digest" ]; then
    fail hash-mismatch "archive hash $got is not the bundled $digest"
  fi

  check_listing "$copy"
  unpack "$copy"
  src="$WORK/x/velmo.driver"
  if [ "$(bundle_id "$src")" != "$BID" ]; then fail bad-bundle "unexpected bundle id"; fi
  if [ "$TEST_MODE" = 0 ] && ! signed_by_team "$src"; then
    fail bad-signature "code signature does not verify"
  fi

  mkdir -p "$HAL" || fail copy "cannot create $HAL"
  if [ -L "$DEST" ] || { [ -e "$DEST" ] && [ "$(bundle_id "$DEST")" != "$BID" ]; }; then
    fail foreign "$DEST exists and is not velmo.driver"
  fi

  STAGE="$(mktemp -d "$HAL/.velmo-driver-stage.XXXXXX")" || {
    STAGE=""
    fail copy "cannot copy the driver"
  }
  new="$STAGE/velmo.driver"
  "$DITTO" "$src" "$new" || fail copy "cannot copy the driver"
  # Extraction hands the archive's quarantine mark to every file, and Core
  # Audio may refuse a quarantined plug-in.
  "$XATTR" -dr com.apple.quarantine "$new" >/dev/null 2>&1
  if "$XATTR" -lr "$new" 2>/dev/null | grep -q 'com\.apple\.quarantine'; then
    rm -rf "$new"
    fail quarantine "could not remove the download quarantine from the driver; it was not installed"
  fi
  if [ "$TEST_MODE" = 0 ]; then
    chown -R root:wheel "$new" || fail copy "cannot set ownership"
    if ! signed_by_team "$new"; then
      rm -rf "$new"
      fail bad-signature "the installed driver does not verify; it was removed"
    fi
  fi
  swap_in "$new"
  rm -rf "$STAGE"
  STAGE=""

  restart_audio
  echo "velmo-driver-ok:installed"
}

uninstall_driver() {
  if [ ! -e "$DEST" ] && [ ! -L "$DEST" ]; then
    echo "velmo-driver-ok:absent"
    exit 0
  fi
  if [ -L "$DEST" ] || [ "$(bundle_id "$DEST")" != "$BID" ]; then
    fail foreign "$DEST is not velmo.driver; not removing it"
  fi
  rm -rf "$DEST" || fail copy "cannot remove the driver"
  restart_audio
  echo "velmo-driver-ok:uninstalled"
}

ACTION="${1:-}"
case "$ACTION" in
install) install_driver "${2:-}" "${3:-}" ;;
uninstall) uninstall_driver ;;
restart)
  restart_audio
  echo "velmo-driver-ok:restarted"
  ;;
*) fail bad-args "unknown action" ;;
esac
