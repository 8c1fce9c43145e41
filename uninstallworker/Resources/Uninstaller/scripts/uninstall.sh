#!/bin/bash
# Removes Corvale: runs as root from the private uninstall transaction, with
# CORVALE_UNINSTALL_UID naming the user who asked (when known).
set -u

stage=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P) || exit 70
source "$stage/scripts/common.sh" || exit 70
source "$stage/packaging/scripts/CorvaleDriverPolicy.sh" || exit 70

uid=${CORVALE_UNINSTALL_UID:-}
case $uid in
  '' | *[!0-9]*) uid= ;;
esac

# The installer lock tells the application that removal has begun. It is made
# fresh beside its place and moved there, so whatever is at that path (a link,
# another name of some file) is replaced, never written through.
lock_folder=$(dirname -- "$CORVALE_INSTALL_LOCK")
mkdir -p -- "$lock_folder" || exit 73
lock_new=$(mktemp -- "$lock_folder/.install-lock.XXXXXX") || exit 73
mv -f -T -- "$lock_new" "$CORVALE_INSTALL_LOCK" || { rm -f -- "$lock_new"; exit 73; }
trap 'rm -f -- "$CORVALE_INSTALL_LOCK"' EXIT

# Stop the user's Corvale: only a process of that user running the installed executable.
stop_corvale() {
  local dir pid pids=()
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$(readlink -- "$dir/exe" 2>/dev/null)" = "$CORVALE_EXECUTABLE" ] || continue
    [ "$(corvale_process_uid "$pid")" = "$uid" ] || continue
    kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  local tries=0
  while [ ${#pids[@]} -gt 0 ] && [ $tries -lt 50 ]; do
    local alive=()
    for pid in "${pids[@]}"; do
      [ -d "/proc/$pid" ] && [ "$(readlink -- "/proc/$pid/exe" 2>/dev/null)" = "$CORVALE_EXECUTABLE" ] && alive+=("$pid")
    done
    pids=("${alive[@]+"${alive[@]}"}")
    [ ${#pids[@]} -gt 0 ] && sleep 0.1
    tries=$((tries + 1))
  done
}

# Removes the user's login item and support folders as that user, so no link
# in the user's home can lead root anywhere.
remove_user_files() {
  local entry home gid
  entry=$(corvale_passwd_entry "$uid") || return 0
  [ -n "$entry" ] || return 0
  gid=$(printf '%s' "$entry" | cut -d: -f4)
  home=$(printf '%s' "$entry" | cut -d: -f6)
  case $home in /?*) ;; *) return 0 ;; esac
  [ -d "$home" ] || return 0
  setpriv --reuid="$uid" --regid="$gid" --clear-groups -- /bin/rm -rf -- \
    "$home/.config/autostart/com.quarrytone.corvale.desktop" \
    "$home/Library/Application Support/Corvale" \
    "$home/Library/Caches/com.quarrytone.corvale"
}

status=0
[ -n "$uid" ] && stop_corvale
"$stage/build/tools/sonidepth" >/dev/null 2>&1 || true
corvale_remove_driver || { corvale_log "the audio driver could not be removed"; status=1; }
if [ -e "$CORVALE_APP" ] || [ -L "$CORVALE_APP" ]; then
  rm -rf -- "$CORVALE_APP" || { corvale_log "Corvale.app could not be removed"; status=1; }
fi
if [ -n "$uid" ]; then
  remove_user_files || { corvale_log "the user's Corvale files could not be removed"; status=1; }
fi
exit $status
