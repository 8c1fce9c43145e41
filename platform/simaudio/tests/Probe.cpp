// A client process for the server tests: it reaches the audio server as the
// production port does (the socket under $CORVALE_SYSTEM_ROOT, its own bundle)
// and reports on standard output, one line at a time. Modes:
//   idle                 connect, print "ready", stay until killed
//   play UID             run an I/O procedure that plays on the device, print "playing <status>"
//   listen SEL           listen to the system object's SEL, print "ready", then on the
//                        first batch "heard <selectors>" and "value <SEL's value>"
//   set-default UID      set the default output, print "set <status>"
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/simaudio/Client.h"
#include "platform/simaudio/Hal.h"

namespace {

using namespace ostrel::simaudio;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::uint32_t code(const std::string& text) {
  if (text.size() != 4) return 0;
  char c[5] = {};
  std::memcpy(c, text.data(), 4);
  return fourCC(c);
}

std::string text(std::uint32_t c) {
  return {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
}

ObjectID deviceByUid(Hal& hal, const std::string& uid) {
  const PropertyAddress list{selector::kDevices, scope::kGlobal, kMainElement};
  std::uint32_t size = 0;
  if (hal.getPropertyDataSize(kSystemObject, list, 0, nullptr, size) != 0) return 0;
  std::vector<ObjectID> ids(size / 4);
  if (hal.getPropertyData(kSystemObject, list, 0, nullptr, size, ids.data()) != 0) return 0;
  ids.resize(size / 4);
  for (ObjectID id : ids) {
    const void* ref = nullptr;
    std::uint32_t refSize = sizeof ref;
    if (hal.getPropertyData(id, {selector::kUid, scope::kGlobal, kMainElement}, 0, nullptr, refSize,
                            &ref) != 0)
      continue;
    const ostrel::cf::Value value = ostrel::cf::Value::adopt(ref);
    if (value.is(ostrel::cf::Type::String) && value.asString() == uid) return id;
  }
  return 0;
}

OSStatus tone(ObjectID, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList* output,
              const TimeStamp*, void*) {
  for (std::uint32_t i = 0; i < output->count; ++i) {
    auto* samples = static_cast<float*>(output->buffers[i].data);
    for (std::uint32_t s = 0; s < output->buffers[i].byteSize / 4; ++s) samples[s] = 0.1f;
  }
  return 0;
}

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PropertyAddress> addresses;
};

OSStatus listener(ObjectID, std::uint32_t count, const PropertyAddress* addresses, void* client) {
  auto* heard = static_cast<Heard*>(client);
  std::lock_guard lk(heard->mu);
  heard->addresses.assign(addresses, addresses + count);
  heard->cv.notify_all();
  return 0;
}

[[noreturn]] void stay() {
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 64;
  // The production port's client with a generous limit: a loaded test machine
  // may take longer than the production limit for a first call.
  ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  const std::shared_ptr<Hal> hal = connectToServer(options);
  if (args[0] == "idle" && args.size() == 1) {
    say(hal->hasProperty(kSystemObject, {selector::kDevices, scope::kGlobal, 0}) ? "ready"
                                                                                 : "no server");
    stay();
  }
  if (args[0] == "play" && args.size() == 2) {
    const ObjectID device = deviceByUid(*hal, args[1]);
    IOProcID id = 0;
    OSStatus st = hal->createIOProc(device, &tone, nullptr, id);
    if (st == 0) st = hal->startDevice(device, id);
    say("playing " + std::to_string(st));
    stay();
  }
  if (args[0] == "listen" && args.size() == 2) {
    Heard heard;
    const PropertyAddress a{code(args[1]), scope::kGlobal, kMainElement};
    const OSStatus st = hal->addPropertyListener(kSystemObject, a, &listener, &heard);
    say(st == 0 ? "ready" : "refused " + std::to_string(st));
    if (st != 0) return 1;
    std::unique_lock lk(heard.mu);
    if (!heard.cv.wait_for(lk, std::chrono::seconds(30), [&] { return !heard.addresses.empty(); }))
      return 1;
    std::string line = "heard";
    for (const PropertyAddress& h : heard.addresses) line += " " + text(h.selector);
    lk.unlock();
    say(line);
    ObjectID value = 0;
    std::uint32_t size = 4;
    hal->getPropertyData(kSystemObject, a, 0, nullptr, size, &value);
    say("value " + std::to_string(value));
    hal->removePropertyListener(kSystemObject, a, &listener, &heard);
    return 0;
  }
  if (args[0] == "set-default" && args.size() == 2) {
    const ObjectID device = deviceByUid(*hal, args[1]);
    const OSStatus st = hal->setPropertyData(
        kSystemObject, {selector::kDefaultOutput, scope::kGlobal, 0}, sizeof device, &device);
    say("set " + std::to_string(st));
    return st == 0 ? 0 : 1;
  }
  return 64;
}
