// Shared helpers of the simulated audio system's tests: typed reads and writes
// through the Hal, a recording listener, and a fixture that proves every value
// reference handed out was released.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cf/Value.h"
#include "platform/simaudio/Hal.h"
#include "platform/simaudio/Model.h"

namespace ostrel::simaudio::testing {

inline PropertyAddress addr(std::uint32_t sel, std::uint32_t scope = scope::kGlobal,
                            std::uint32_t element = kMainElement) {
  return PropertyAddress{sel, scope, element};
}

inline constexpr const char* kSpeakers = "BuiltInSpeakerDevice";
inline constexpr const char* kUsb = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
inline constexpr const char* kDisplay = "DisplayPort-0610A0B1-External-Display";

template <class T>
std::optional<T> read(Hal& hal, ObjectID obj, const PropertyAddress& a) {
  T v{};
  std::uint32_t size = sizeof(T);
  if (hal.getPropertyData(obj, a, 0, nullptr, size, &v) != status::kNoError || size != sizeof(T))
    return std::nullopt;
  return v;
}

template <class T>
OSStatus write(Hal& hal, ObjectID obj, const PropertyAddress& a, T v) {
  return hal.setPropertyData(obj, a, sizeof(T), &v);
}

// Reads a reference property and adopts the reference.
inline std::optional<cf::Value> readRef(Hal& hal, ObjectID obj, const PropertyAddress& a) {
  const void* ref = nullptr;
  std::uint32_t size = sizeof(ref);
  if (hal.getPropertyData(obj, a, 0, nullptr, size, &ref) != status::kNoError ||
      size != sizeof(ref))
    return std::nullopt;
  return cf::Value::adopt(ref);
}

inline std::string readString(Hal& hal, ObjectID obj, const PropertyAddress& a) {
  auto v = readRef(hal, obj, a);
  return v ? v->asString() : std::string("<unreadable>");
}

inline cf::Bytes readData(Hal& hal, ObjectID obj, const PropertyAddress& a) {
  auto v = readRef(hal, obj, a);
  return v ? v->asData() : cf::Bytes{};
}

// Writes one value by reference; the caller keeps its own reference.
inline OSStatus writeRef(Hal& hal, ObjectID obj, const PropertyAddress& a, const cf::Value& v) {
  const void* ref = v.retainedRef();
  const OSStatus st = hal.setPropertyData(obj, a, sizeof(ref), &ref);
  cf::Value::release(ref);
  return st;
}

inline std::vector<ObjectID> readList(Hal& hal, ObjectID obj, const PropertyAddress& a) {
  std::uint32_t size = 0;
  if (hal.getPropertyDataSize(obj, a, 0, nullptr, size) != status::kNoError) return {999999};
  std::vector<ObjectID> ids(size / 4);
  if (hal.getPropertyData(obj, a, 0, nullptr, size, ids.data()) != status::kNoError)
    return {999999};
  ids.resize(size / 4);
  return ids;
}

inline cf::Bytes readRaw(Hal& hal, ObjectID obj, const PropertyAddress& a) {
  std::uint32_t size = 0;
  if (hal.getPropertyDataSize(obj, a, 0, nullptr, size) != status::kNoError) return {};
  cf::Bytes b(size);
  if (hal.getPropertyData(obj, a, 0, nullptr, size, b.data()) != status::kNoError) return {};
  b.resize(size);
  return b;
}

template <class T>
T at(const cf::Bytes& b, std::size_t offset) {
  T v{};
  if (offset + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

template <class T>
void setAt(cf::Bytes& b, std::size_t offset, T v) {
  std::memcpy(b.data() + offset, &v, sizeof(T));
}

// Records every listener call with its thread and addresses.
class Recorder {
 public:
  struct Batch {
    ObjectID object;
    std::vector<PropertyAddress> addresses;
    std::thread::id thread;
  };

  static OSStatus proc(ObjectID object, std::uint32_t count, const PropertyAddress* addresses,
                       void* client) {
    auto* self = static_cast<Recorder*>(client);
    Batch b{object, std::vector<PropertyAddress>(addresses, addresses + count),
            std::this_thread::get_id()};
    if (self->onCall) self->onCall(b);
    std::lock_guard lk(self->mu_);
    self->batches_.push_back(std::move(b));
    self->cv_.notify_all();
    return 0;
  }

  // Waits until some batch holds the address; false after the timeout.
  bool waitFor(ObjectID object, std::uint32_t sel,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const Batch& b : batches_)
        for (const PropertyAddress& a : b.addresses)
          if (b.object == object && a.selector == sel) return true;
      return false;
    });
  }

  bool heard(ObjectID object, std::uint32_t sel) {
    return waitFor(object, sel, std::chrono::milliseconds(0));
  }

  std::vector<Batch> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }

  void clear() {
    std::lock_guard lk(mu_);
    batches_.clear();
  }

  std::function<void(const Batch&)> onCall;  // runs on the notification thread

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
};

// Polls a condition (the I/O thread paces in real time); false after the timeout.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A model of the default machine; at the end every value reference is released.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = cf::Value::liveObjects();
    model = std::make_unique<Model>();
  }
  void TearDown() override {
    model.reset();
    EXPECT_EQ(cf::Value::liveObjects(), live_) << "value references leaked";
  }
  ObjectID dev(const char* uid) { return model->deviceId(uid); }
  // A recorder that outlives the model, so late notifications find it alive.
  Recorder& recorder() { return recorders_.emplace_back(); }

  std::deque<Recorder> recorders_;
  std::unique_ptr<Model> model;

 private:
  std::int64_t live_ = 0;
};

}  // namespace ostrel::simaudio::testing
