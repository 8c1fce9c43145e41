# Shared by the uninstall scripts: where things live under the system root.
# Sourced, never run.

corvale_root=${CORVALE_SYSTEM_ROOT:-}
corvale_root=${corvale_root%/}

# An absolute system path under the system root.
corvale_path() {
  printf '%s%s' "$corvale_root" "$1"
}

CORVALE_APP=$(corvale_path /Applications/Corvale.app)
CORVALE_EXECUTABLE=$CORVALE_APP/Contents/MacOS/Corvale
CORVALE_INSTALL_LOCK=$(corvale_path /private/var/db/com.quarrytone.corvale.install-lock)

corvale_log() {
  logger -t CorvaleUninstall -- "$*" 2>/dev/null || true
}

# The passwd entry of a user id: from <root>/etc/passwd under a system root
# that has one, else from the system's databases.
corvale_passwd_entry() {
  local uid=$1 passwd
  passwd=$(corvale_path /etc/passwd)
  if [ -n "$corvale_root" ] && [ -f "$passwd" ]; then
    awk -F: -v uid="$uid" '$3 == uid { print; exit }' "$passwd"
  else
    getent passwd "$uid"
  fi
}

# The real user id of a process, from /proc; empty when it is gone.
corvale_process_uid() {
  awk '/^Uid:/ { print $2; exit }' "/proc/$1/status" 2>/dev/null
}
