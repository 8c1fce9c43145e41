/*
 * Carries controller reports from the calling queue to the application delegate on the main queue,
 * and reads the process name and driver build that go with them. The mutex guards only the view
 * last reported as shown, which the main thread stores and changed() compares against. Posted work
 * holds the delegate weakly, so a report that arrives after the delegate is gone is dropped.
 */
#include "app/ControlChannel.h"

#include <cstring>
#include <span>

#include "app/AppDelegate.h"
#include "diagnostics/Diagnostics.h"
#include "menu/Snapshot.h"
#include "platform/cf/PropertyList.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"
#include "support/ProcessScanner.h"

namespace ostrel::app {
namespace {

constexpr std::size_t kMaxInfoBytes = 1024 * 1024;
// The short name the system keeps, with room for its NUL.
constexpr std::size_t kProcessNameBytes = 33;

}  // namespace

AppHost::AppHost(std::weak_ptr<OstrelAppDelegate> delegate, diagnostics::Diagnostics* diagnostics)
    : delegate_(std::move(delegate)), diagnostics_(diagnostics) {}

AppHost::~AppHost() = default;

void AppHost::changed(const controller::View& view) {
  // The once-a-second publish mostly repeats what the menu shows: only a
  // difference is worth waking the main thread for.
  {
    std::lock_guard lock(shownMutex_);
    // Until shown() has stored a view there is nothing to compare with, so the update is posted.
    // The lock ends with this block and is not held while copying or queueing.
    if (shown_ && menu::showsSameView(*shown_, view)) return;
  }
  // The reference may not outlive this call, so the queued block owns its own copy.
  auto copy = std::make_shared<const controller::View>(view);
  dispatch::Queue::main()->async([delegate = delegate_, copy] {
    if (auto strong = delegate.lock()) strong->applyControllerView(*copy);
  });
}

void AppHost::shown(std::shared_ptr<const controller::View> view) {
  std::lock_guard lock(shownMutex_);
  shown_ = std::move(view);
}

void AppHost::cue(const controller::ConnectionCueNotice& notice) {
  // Unlike views, cues are not compared with earlier ones: each notice is posted.
  auto copy = std::make_shared<const controller::ConnectionCueNotice>(notice);
  dispatch::Queue::main()->async([delegate = delegate_, copy] {
    if (auto strong = delegate.lock()) strong->presentConnectionCue(*copy);
  });
}

void AppHost::record(const controller::Event& event) {
  if (diagnostics_ != nullptr) diagnostics_->record(event);
}

std::string processNameForPid(std::int32_t pid, const std::string& procRoot) {
  if (pid <= 0) return {};
  auto read = fs::readFile(procRoot + "/" + std::to_string(pid) + "/comm", 4096);
  if (!read) return {};
  std::string comm = std::move(*read);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm.empty()) return {};
  char buffer[kProcessNameBytes] = {};
  // Copies at most 32 bytes into the zeroed buffer, so the last byte stays NUL: a 40-byte name
  // keeps its first 32.
  std::memcpy(buffer, comm.data(), std::min(comm.size(), kProcessNameBytes - 1));
  return support::cleanProcessName(std::string(buffer, ::strnlen(buffer, kProcessNameBytes)));
}

std::string controllerVersions(const cf::Value& appVersion, const std::string& driverInfoPlist) {
  // Checked first, so no file is read when the application's own build is unusable. With builds
  // 412 and 97 the result is "412/97".
  if (!appVersion.is(cf::Type::String) || appVersion.asString().empty()) return {};
  const auto bytes = fs::readFile(driverInfoPlist, kMaxInfoBytes);
  if (!bytes) return {};
  const auto info = cf::plist::read(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  const cf::Value* driver = info ? info->find("CFBundleVersion") : nullptr;
  if (driver == nullptr || !driver->is(cf::Type::String) || driver->asString().empty()) return {};
  return appVersion.asString() + "/" + driver->asString();
}

std::string driverInfoPlistPath() {
  return fs::systemPath("/Library/Audio/Plug-Ins/HAL/Corvale.driver/Contents/Info.plist");
}

}  // namespace ostrel::app
