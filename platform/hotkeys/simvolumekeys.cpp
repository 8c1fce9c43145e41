// simvolumekeys: the system's volume keys on the simulated audio system. It
// holds XF86AudioRaiseVolume, XF86AudioLowerVolume and XF86AudioMute on the X
// display and, as the system does for its default output device, steps that
// device's volume by 1/16 within 0..1 or toggles its mute through the
// simulated-audio client. Prints "ready" once the keys are held; runs until
// SIGTERM, SIGINT or SIGHUP, until its display goes, and with --follow PID
// until that process ends (the application it was started for).
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/simaudio/Client.h"
#include "platform/system/ProcessWatch.h"

namespace {

using namespace ostrel;
using simaudio::PropertyAddress;

constexpr std::uint32_t kUp = 1, kDown = 2, kMute = 3;
constexpr std::uint32_t kSignature = 0x53564b59;  // 'SVKY'
constexpr float kStep = 1.0f / 16.0f;

simaudio::ObjectID defaultOutput(simaudio::Hal& hal) {
  simaudio::ObjectID device = 0;
  std::uint32_t size = sizeof device;
  const PropertyAddress address{simaudio::selector::kDefaultOutput, simaudio::scope::kGlobal,
                                simaudio::kMainElement};
  if (hal.getPropertyData(simaudio::kSystemObject, address, 0, nullptr, size, &device) != 0 ||
      size != sizeof device)
    return 0;
  return device;
}

// The elements whose volume the keys move: the main one when the device has
// it, else its first two channels.
std::vector<std::uint32_t> volumeElements(simaudio::Hal& hal, simaudio::ObjectID device) {
  const auto has = [&](std::uint32_t element) {
    return hal.hasProperty(device, {simaudio::selector::kVolumeScalar, simaudio::scope::kOutput, element});
  };
  if (has(simaudio::kMainElement)) return {simaudio::kMainElement};
  std::vector<std::uint32_t> out;
  for (std::uint32_t e : {1u, 2u})
    if (has(e)) out.push_back(e);
  return out;
}

void stepVolume(simaudio::Hal& hal, int direction) {
  const simaudio::ObjectID device = defaultOutput(hal);
  if (device == 0) return;
  for (std::uint32_t element : volumeElements(hal, device)) {
    const PropertyAddress address{simaudio::selector::kVolumeScalar, simaudio::scope::kOutput, element};
    float level = 0;
    std::uint32_t size = sizeof level;
    if (hal.getPropertyData(device, address, 0, nullptr, size, &level) != 0 || !std::isfinite(level)) continue;
    // On the 1/16 grid, as the system's own keys move.
    float next = (std::round(level / kStep) + static_cast<float>(direction)) * kStep;
    next = std::clamp(next, 0.0f, 1.0f);
    (void)hal.setPropertyData(device, address, sizeof next, &next);
  }
}

void toggleMute(simaudio::Hal& hal) {
  const simaudio::ObjectID device = defaultOutput(hal);
  if (device == 0) return;
  const PropertyAddress address{simaudio::selector::kMute, simaudio::scope::kOutput, simaudio::kMainElement};
  std::uint32_t muted = 0;
  std::uint32_t size = sizeof muted;
  if (hal.getPropertyData(device, address, 0, nullptr, size, &muted) != 0) return;
  const std::uint32_t next = muted ? 0 : 1;
  (void)hal.setPropertyData(device, address, sizeof next, &next);
}

}  // namespace

int main(int argc, char** argv) {
  long follow = 0;
  if (argc == 3 && std::strcmp(argv[1], "--follow") == 0) {
    char* end = nullptr;
    follow = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || follow <= 0) follow = -1;
  }
  if (argc > 1 && (argc != 3 || follow <= 0)) {
    std::fprintf(stderr, "usage: %s [--follow PID]\n", argv[0]);
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  auto queue = dispatch::Queue::create("simvolumekeys");
  // Every reason to end signals this once; the first one ends the program.
  auto end = std::make_shared<dispatch::Semaphore>();
  const auto ending = [end] { end->signal(); };
  std::vector<std::unique_ptr<dispatch::SignalSource>> signals;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    signals.push_back(dispatch::SignalSource::create(signo, queue, ending));
    if (!signals.back()) return 1;
    signals.back()->resume();
  }
  std::unique_ptr<system::ProcessExitWatch> followed;
  if (follow > 0) {
    followed = system::ProcessExitWatch::create(static_cast<std::int32_t>(follow), queue, ending);
    if (!followed) {
      std::fprintf(stderr, "simvolumekeys: cannot follow process %ld\n", follow);
      return 1;
    }
  }

  std::shared_ptr<simaudio::Hal> hal = simaudio::connectToServer();
  std::unique_ptr<hotkeys::HotKeys> keys = hotkeys::createX11HotKeys(queue);
  if (!keys->available()) return 1;
  keys->setConnectionLostHandler(ending);
  const auto status = keys->installPressHandler([hal](hotkeys::HotKeyID id) {
    if (id.signature != kSignature) return;
    if (id.identifier == kUp) stepVolume(*hal, +1);
    if (id.identifier == kDown) stepVolume(*hal, -1);
    if (id.identifier == kMute) toggleMute(*hal);
  });
  if (status != hotkeys::Status::Success) return 1;
  const std::pair<std::uint32_t, const char*> wanted[] = {
      {kUp, hotkeys::kVolumeUpKeysym}, {kDown, hotkeys::kVolumeDownKeysym}, {kMute, hotkeys::kMuteKeysym}};
  for (const auto& [id, name] : wanted) {
    const std::uint32_t key = keys->keyCodeForKeysym(name);
    const hotkeys::Status s = key ? keys->registerHotKey({kSignature, id}, key, 0) : hotkeys::Status::Invalid;
    if (s != hotkeys::Status::Success)
      std::fprintf(stderr, "simvolumekeys: %s not held (%d)\n", name, static_cast<int>(s));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  end->wait();
  keys->removePressHandler();
  keys->setConnectionLostHandler(nullptr);
  followed.reset();
  for (auto& source : signals) source->cancel();
  (void)queue->sync([] {});  // a press in flight ends first
  return 0;
}
