// The production bindings of the restore and the diagnose report.
#include <cstdio>

#include "app/InstallerMarkers.h"
#include "app/InstanceLock.h"
#include "app/RestoreTarget.h"
#include "platform/desktop/LoginItem.h"

namespace ostrel::app {

namespace {

// The length comes from the view, so the text needs no closing NUL. Flushing after each write puts
// the text out at once, so pieces sent to stdout and stderr leave in the order of the calls.
void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

CommandLineAudio productionCommandLineAudio() {
  CommandLineAudio audio;
  // Wrapped in a lambda, so the port is obtained when the caller asks for it; defaults on the next
  // line is fetched right here.
  audio.openPort = [] { return audio::productionCoreAudioPort(); };
  audio.defaults = foundation::UserDefaults::standard();
  audio.installerStartupState = [] { return installerStartupState(); };
  audio.consentFileMatches = [](std::string_view token) { return consentFileMatches(token); };
  audio.acquireInstanceLock = [] { return !acquireMenuAppInstanceLock(); };  // true: not obtained
  audio.releaseInstanceLock = [] { releaseMenuAppInstanceLock(); };
  audio.loginItemStatus = [] {
    // With no login item object, -1 takes the place of its status.
    const auto item = desktop::makeAutostartLoginItem();
    return item ? item->status() : -1;
  };
  audio.writeOut = [](std::string_view text) { writeTo(stdout, text); };
  audio.writeErr = [](std::string_view text) { writeTo(stderr, text); };
  return audio;
}

}  // namespace ostrel::app
