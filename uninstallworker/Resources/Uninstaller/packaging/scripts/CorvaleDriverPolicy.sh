# Where the companion audio driver is installed and how it is removed.
# Sourced after common.sh, never run.

CORVALE_DRIVER=$(corvale_path /Library/Audio/Plug-Ins/HAL/Corvale.driver)

# Removes the driver bundle; the audio system lets go of it at the next restart.
corvale_remove_driver() {
  if [ -e "$CORVALE_DRIVER" ] || [ -L "$CORVALE_DRIVER" ]; then
    rm -rf -- "$CORVALE_DRIVER" || return 1
  fi
  return 0
}
