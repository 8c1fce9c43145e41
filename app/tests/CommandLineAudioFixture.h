// Shared by the restore and diagnose tests: the in-process audio model behind
// a port that can step in on single calls, a temporary home and system root,
// a lock file of the test's own, and the two output streams captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/InstallerMarkersTesting.h"
#include "app/InstanceLock.h"
#include "app/InstallerMarkers.h"
#include "app/RestoreTarget.h"
#include "audio/Port.h"
#include "platform/fs/Paths.h"
#include "platform/simaudio/Model.h"

namespace ostrel::app::testing {

namespace sel = simaudio::selector;
namespace scope = simaudio::scope;
using simaudio::fourCC;

// Forwards to the model's port; a test may answer or fail single calls first.
class HookPort final : public audio::CoreAudioPort {
 public:
  // Shares ownership of the wrapped port. Only property reads and writes have hooks; the other
  // calls go straight through with their arguments and status unchanged.
  explicit HookPort(std::shared_ptr<audio::CoreAudioPort> inner) : inner_(std::move(inner)) {}

  // Answers a write instead of the model (nothing: the model answers).
  std::function<std::optional<audio::OSStatus>(audio::ObjectID, const audio::PropertyAddress&)> beforeSet;
  // Runs after every write the model accepted.
  std::function<void(audio::ObjectID, const audio::PropertyAddress&)> afterSet;
  // Answers a read instead of the model (nothing: the model answers).
  std::function<std::optional<audio::OSStatus>(audio::ObjectID, const audio::PropertyAddress&,
                                             std::uint32_t&, void*)>
      beforeGet;

  bool hasProperty(audio::ObjectID o, const audio::PropertyAddress& a) override {
    return inner_->hasProperty(o, a);
  }
  audio::OSStatus isPropertySettable(audio::ObjectID o, const audio::PropertyAddress& a,
                                   bool& settable) override {
    return inner_->isPropertySettable(o, a, settable);
  }
  audio::OSStatus getPropertyDataSize(audio::ObjectID o, const audio::PropertyAddress& a,
                                    std::uint32_t& size) override {
    return inner_->getPropertyDataSize(o, a, size);
  }
  audio::OSStatus getPropertyData(audio::ObjectID o, const audio::PropertyAddress& a,
                                std::uint32_t& size, void* data) override {
    // The hook gets the caller's size and buffer, so it can fill in a reply itself. Any status it
    // returns ends the call, including 0: writing a value and returning 0 looks like a successful
    // read. An empty optional passes the call on.
    if (beforeGet) {
      if (const auto status = beforeGet(o, a, size, data)) return *status;
    }
    return inner_->getPropertyData(o, a, size, data);
  }
  audio::OSStatus setPropertyData(audio::ObjectID o, const audio::PropertyAddress& a, std::uint32_t size,
                                const void* data) override {
    // An answer from the hook skips both the model and afterSet. Returning 0 here therefore tells
    // the caller that the write succeeded while the model stays as it was.
    if (beforeSet) {
      if (const auto status = beforeSet(o, a)) return *status;
    }
    const audio::OSStatus status = inner_->setPropertyData(o, a, size, data);
    // Runs after the model has changed but before the caller sees the status, so a test can alter
    // the machine between a write and the caller's read-back. A non-zero status from the model
    // skips it.
    if (status == 0 && afterSet) afterSet(o, a);
    return status;
  }
  // The listener and its context are handed on as they are, so notifications reach the caller
  // directly and not through this class. Removal must pass the same pair.
  audio::OSStatus addPropertyListener(audio::ObjectID o, const audio::PropertyAddress& a,
                                    audio::PropertyListenerProc p, void* c) override {
    return inner_->addPropertyListener(o, a, p, c);
  }
  audio::OSStatus removePropertyListener(audio::ObjectID o, const audio::PropertyAddress& a,
                                       audio::PropertyListenerProc p, void* c) override {
    return inner_->removePropertyListener(o, a, p, c);
  }
  audio::OSStatus createPrivateProcessTap(const std::string& d, const std::string& n,
                                        audio::ObjectID& t, audio::ProcessTapMuteMode m) override {
    return inner_->createPrivateProcessTap(d, n, t, m);
  }
  audio::OSStatus destroyProcessTap(audio::ObjectID t) override { return inner_->destroyProcessTap(t); }
  audio::OSStatus createPrivateAggregate(const std::string& d, const std::string& t,
                                       const std::string& n, audio::ObjectID& a, bool s,
                                       std::uint32_t c) override {
    return inner_->createPrivateAggregate(d, t, n, a, s, c);
  }
  audio::OSStatus destroyAggregate(audio::ObjectID a) override { return inner_->destroyAggregate(a); }
  audio::OSStatus createIOProc(audio::ObjectID d, audio::IOProc p, void* c, audio::IOProcID& id) override {
    return inner_->createIOProc(d, p, c, id);
  }
  audio::OSStatus startDevice(audio::ObjectID d, audio::IOProcID id) override {
    return inner_->startDevice(d, id);
  }
  audio::OSStatus stopDevice(audio::ObjectID d, audio::IOProcID id) override {
    return inner_->stopDevice(d, id);
  }
  audio::OSStatus destroyIOProc(audio::ObjectID d, audio::IOProcID id) override {
    return inner_->destroyIOProc(d, id);
  }

 private:
  std::shared_ptr<audio::CoreAudioPort> inner_;
};

// Device UIDs, the strings id() takes. A UID names a device, while the object ID that id() returns
// belongs to the loaded model.
inline constexpr const char* kSpeakers = "BuiltInSpeakerDevice";
inline constexpr const char* kStudio = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
inline constexpr const char* kDisplay = "DisplayPort-0610A0B1-External-Display";
inline constexpr const char* kDriver = simaudio::kDriverDeviceUid;
// Core Audio keeps two separate defaults, one for ordinary output and one for system sounds, so
// code that moves the defaults has to be checked against both addresses.
inline constexpr audio::PropertyAddress kDefaultOutputAddress{sel::kDefaultOutput, scope::kGlobal, 0};
inline constexpr audio::PropertyAddress kDefaultSystemOutputAddress{sel::kDefaultSystemOutput,
                                                                  scope::kGlobal, 0};

// The default machine with the driver's device as both defaults.
inline simaudio::Scenario driverDefaultsMachine() {
  // Works on a copy, so the default scenario is unchanged for other tests and differs from this
  // one only in the two defaults.
  simaudio::Scenario s = simaudio::defaultScenario();
  s.defaultOutput = kDriver;
  s.defaultSystemOutput = kDriver;
  return s;
}

// A temporary home and system root, the model and the captured streams.
class CommandLineAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to the literal, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/corvale-cli-audio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Left empty when HOME is unset, so that TearDown can tell an unset variable from an empty
    // one.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/home/Library/Preferences");
    // Folders below the fake system root. They exist before the root is switched, so a test can
    // put files there without creating the path first.
    std::filesystem::create_directories(dir_ + "/root/private/var/db");
    std::filesystem::create_directories(dir_ + "/root/private/var/run");
    fs::setSystemRoot(dir_ + "/root");
    // Files a test writes belong to the user running it, so that user and group are made the
    // expected owner of the markers.
    setTrustedMarkerOwnerForTesting(getuid(), getgid());
    // Built after its folder exists, with the folder passed explicitly, so the domain lives inside
    // the temporary home.
    defaults_ = std::make_shared<foundation::UserDefaults>("com.quarrytone.corvale",
                                                           dir_ + "/home/Library/Preferences");
    lockPath_ = dir_ + "/instance.lock";
  }
  void TearDown() override {
    // The marker owner, the system root and HOME are process-wide. Each is put back here, or the
    // next test in this process would run with paths into a deleted folder.
    resetTrustedMarkerOwnerForTesting();
    fs::setSystemRoot("/");
    // Drops the fixture's reference to the preferences before their folder is deleted.
    defaults_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    if (savedHome_)
      setenv("HOME", savedHome_->c_str(), 1);
    else
      unsetenv("HOME");
  }

  // Call this before using the port from audio(), id() or defaultIDs(): the model and port are
  // null until then. A second call replaces both, and hooks set on the earlier port do not carry
  // over.
  void load(const simaudio::Scenario& scenario) {
    model_ = std::make_shared<simaudio::Model>(scenario);
    port_ = std::make_shared<HookPort>(audio::makeCoreAudioPort(model_));
  }

  // Most of these functions capture this and read the fixture's fields when called, so a test may
  // change loginItem_ or load another scenario after it has taken the struct.
  CommandLineAudio audio() {
    CommandLineAudio a;
    // Every open returns the same HookPort, so hooks set beforehand apply to it. The counter lets
    // a test check how often the port was opened, or that it was not opened at all.
    a.openPort = [this] {
      ++portOpens_;
      return std::static_pointer_cast<audio::CoreAudioPort>(port_);
    };
    a.defaults = defaults_;
    // These two call the app's own marker functions instead of scripted answers, under the system
    // root and owner that SetUp installed.
    a.installerStartupState = [] { return installerStartupState(); };
    a.consentFileMatches = [](std::string_view token) { return consentFileMatches(token); };
    a.acquireInstanceLock = [this] { return tryAcquireMenuAppInstanceLockAtPath(lockPath_, false); };
    // The release takes no path, so the held lock is process-wide state and not part of this
    // fixture; a test that acquires it has to release it too.
    a.releaseInstanceLock = [] { releaseMenuAppInstanceLock(); };
    a.loginItemStatus = [this] { return loginItem_; };
    // Text is appended, so out_ and err_ hold everything written since the test began, however
    // many pieces it came in.
    a.writeOut = [this](std::string_view text) { out_ += text; };
    a.writeErr = [this](std::string_view text) { err_ += text; };
    return a;
  }

  audio::ObjectID id(const std::string& uid) const { return model_->deviceId(uid); }

  // The uids of both defaults as the model holds them now.
  std::pair<audio::ObjectID, audio::ObjectID> defaultIDs() {
    // Returns object IDs, ordinary output first, to compare with id(uid): after loading
    // driverDefaultsMachine() both should equal id(kDriver). It asks the model directly, so a
    // beforeGet hook cannot distort the check.
    audio::ObjectID out = 0, system = 0;
    std::uint32_t size = sizeof(out);
    model_->getPropertyData(simaudio::kSystemObject, kDefaultOutputAddress, 0, nullptr, size, &out);
    // The size is passed by reference and may have been changed by the first read, so it is set
    // again.
    size = sizeof(system);
    model_->getPropertyData(simaudio::kSystemObject, kDefaultSystemOutputAddress, 0, nullptr, size,
                            &system);
    return {out, system};
  }

  std::string dir_;
  std::optional<std::string> savedHome_;
  std::shared_ptr<foundation::UserDefaults> defaults_;
  std::shared_ptr<simaudio::Model> model_;
  std::shared_ptr<HookPort> port_;
  std::string lockPath_;
  int portOpens_ = 0;
  int loginItem_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace ostrel::app::testing
