#!/bin/bash
# Exits 0 when the installed bundle holds everything the uninstall needs.
set -u
app=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd -P) || exit 1
uninstaller=$app/Contents/Resources/Uninstaller
[ -x "$app/Contents/Helpers/CorvaleUninstallWorker" ] || exit 1
for file in scripts/uninstall.sh scripts/common.sh packaging/scripts/CorvaleDriverPolicy.sh; do
  [ -f "$uninstaller/$file" ] && [ ! -L "$uninstaller/$file" ] || exit 1
done
for tool in build/tools/sonicount build/tools/sonidepth; do
  [ -f "$uninstaller/$tool" ] && [ -x "$uninstaller/$tool" ] || exit 1
done
exit 0
