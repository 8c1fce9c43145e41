/*
 * Builds the surroundings of a controller test: a throwaway HOME, dependencies tied to the test's
 * host and clock, and queries over the recorded events. HOME belongs to the whole process, so
 * nested PrivateHome objects must end in reverse order of creation.
 */
#include "controller/tests/TestHost.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

namespace ostrel::controller::test {

PrivateHome::PrivateHome() {
  if (const char* old = std::getenv("HOME")) old_ = old;
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char pattern[] = "/tmp/corvale-ctl-XXXXXX";
  if (const char* made = mkdtemp(pattern)) path_ = made;
  if (path_.empty()) {
    ADD_FAILURE() << "no private home folder";
    return;
  }
  setenv("HOME", path_.c_str(), 1);
}

PrivateHome::~PrivateHome() {
  // A HOME that was set but empty comes back empty; one that was absent is removed again.
  if (old_) {
    setenv("HOME", old_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> RecordingHost::texts() const {
  std::vector<std::string> out;
  for (const Event& event : events) out.push_back(event.text);
  return out;
}

std::vector<Event> RecordingHost::eventsOf(const std::string& category) const {
  std::vector<Event> out;
  for (const Event& event : events) {
    if (event.category == category) out.push_back(event);
  }
  return out;
}

void RecordingHost::clear() {
  views.clear();
  cues.clear();
  events.clear();
}

Dependencies makeDependencies(Host* host, const ManualTime& time) {
  Dependencies deps;
  deps.port = audio::makeCoreAudioPort(nullptr);
  // A domain that names no file lives in memory only.
  deps.defaults = std::make_shared<foundation::UserDefaults>("");
  deps.expectedContractID = std::string();
  // Shared with the caller's ManualTime, so its advance() moves the controller's time too.
  deps.clock = time.clock();
  deps.processName = [](std::int32_t pid) { return pid == 100 ? std::string("Music") : ""; };
  deps.host = host;
  return deps;
}

}  // namespace ostrel::controller::test
