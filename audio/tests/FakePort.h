// A port whose properties the test scripts byte by byte: what the size query
// reports, what the read returns, and the status of each.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "audio/Port.h"
#include "platform/cf/Value.h"

namespace ostrel::audio::testing {

struct ScriptedProperty {
  audio::OSStatus sizeStatus = 0;
  audio::OSStatus readStatus = 0;
  std::vector<std::uint8_t> bytes;            // the value read
  std::optional<std::uint32_t> reportedSize;  // size query answer; default bytes.size()
  std::optional<std::uint32_t> returnedSize;  // read's out size; default what was copied
  cf::Value value;             // when set, a read hands out a retained reference to it
  bool nullReference = false;  // a read that succeeds with a null reference
};

class FakePort : public audio::CoreAudioPort {
 public:
  ScriptedProperty& at(audio::ObjectID object, const audio::PropertyAddress& address) {
    return properties_[key(object, address)];
  }
  int reads = 0;

  bool hasProperty(audio::ObjectID object, const audio::PropertyAddress& address) override {
    return find(object, address) != nullptr;
  }
  audio::OSStatus isPropertySettable(audio::ObjectID, const audio::PropertyAddress&, bool&) override {
    return kUnknown;
  }
  audio::OSStatus getPropertyDataSize(audio::ObjectID object, const audio::PropertyAddress& address,
                                    std::uint32_t& size) override {
    const ScriptedProperty* p = find(object, address);
    if (!p) return kUnknown;
    if (p->sizeStatus != 0) return p->sizeStatus;
    size = p->reportedSize.value_or(p->value.isNull() ? std::uint32_t(p->bytes.size())
                                                      : std::uint32_t(sizeof(void*)));
    return 0;
  }
  audio::OSStatus getPropertyData(audio::ObjectID object, const audio::PropertyAddress& address,
                                std::uint32_t& size, void* data) override {
    ++reads;
    const ScriptedProperty* p = find(object, address);
    if (!p) return kUnknown;
    if (p->readStatus != 0) return p->readStatus;
    if (p->nullReference || !p->value.isNull()) {
      const void* ref = p->nullReference ? nullptr : p->value.retainedRef();
      std::memcpy(data, &ref, sizeof(ref));
      size = sizeof(ref);
      return 0;
    }
    const std::uint32_t copied = std::min<std::uint32_t>(size, std::uint32_t(p->bytes.size()));
    std::memcpy(data, p->bytes.data(), copied);
    size = p->returnedSize.value_or(copied);
    return 0;
  }
  audio::OSStatus setPropertyData(audio::ObjectID, const audio::PropertyAddress&, std::uint32_t,
                                const void*) override {
    return kUnknown;
  }
  audio::OSStatus addPropertyListener(audio::ObjectID, const audio::PropertyAddress&,
                                    audio::PropertyListenerProc, void*) override {
    return kUnknown;
  }
  audio::OSStatus removePropertyListener(audio::ObjectID, const audio::PropertyAddress&,
                                       audio::PropertyListenerProc, void*) override {
    return kUnknown;
  }
  audio::OSStatus createPrivateProcessTap(const std::string&, const std::string&, audio::ObjectID&,
                                        audio::ProcessTapMuteMode) override {
    return kUnknown;
  }
  audio::OSStatus destroyProcessTap(audio::ObjectID) override { return kUnknown; }
  audio::OSStatus createPrivateAggregate(const std::string&, const std::string&, const std::string&,
                                       audio::ObjectID&, bool, std::uint32_t) override {
    return kUnknown;
  }
  audio::OSStatus destroyAggregate(audio::ObjectID) override { return kUnknown; }
  audio::OSStatus createIOProc(audio::ObjectID, audio::IOProc, void*, audio::IOProcID&) override {
    return kUnknown;
  }
  audio::OSStatus startDevice(audio::ObjectID, audio::IOProcID) override { return kUnknown; }
  audio::OSStatus stopDevice(audio::ObjectID, audio::IOProcID) override { return kUnknown; }
  audio::OSStatus destroyIOProc(audio::ObjectID, audio::IOProcID) override { return kUnknown; }

 private:
  static constexpr audio::OSStatus kUnknown = simaudio::status::kUnknownProperty;
  using Key = std::tuple<audio::ObjectID, std::uint32_t, std::uint32_t, std::uint32_t>;
  static Key key(audio::ObjectID object, const audio::PropertyAddress& a) {
    return {object, a.selector, a.scope, a.element};
  }
  const ScriptedProperty* find(audio::ObjectID object, const audio::PropertyAddress& address) const {
    auto it = properties_.find(key(object, address));
    return it == properties_.end() ? nullptr : &it->second;
  }
  std::map<Key, ScriptedProperty> properties_;
};

// Bytes of 32-bit values in host order.
inline std::vector<std::uint8_t> u32Bytes(const std::vector<std::uint32_t>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

}  // namespace ostrel::audio::testing
