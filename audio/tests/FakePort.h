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

// One property's script, laid out so that each step of a read can go wrong on its own: the
// statuses and the two sizes are set independently of the bytes. Left at its defaults it is a
// property that exists, succeeds and holds zero bytes.
struct ScriptedProperty {
  OSStatus sizeStatus = 0;
  OSStatus readStatus = 0;
  std::vector<std::uint8_t> bytes;            // the value read
  std::optional<std::uint32_t> reportedSize;  // size query answer; default bytes.size()
  // Changes only the size told to the caller, not how much is copied, so it can claim 16 after 12
  // bytes were written.
  std::optional<std::uint32_t> returnedSize;  // read's out size; default what was copied
  cf::Value value;             // when set, a read hands out a retained reference to it
  // The size query does not look at this flag: without a value or a reportedSize it still answers
  // bytes.size(), 0 in an otherwise default script.
  bool nullReference = false;  // a read that succeeds with a null reference
};

class FakePort : public CoreAudioPort {
 public:
  // Creates the entry on first use, so merely calling this makes hasProperty true. The reference
  // stays valid while further properties are added, because a std::map doesn't move its elements.
  ScriptedProperty& at(ObjectID object, const PropertyAddress& address) {
    return properties_[key(object, address)];
  }
  int reads = 0;

  bool hasProperty(ObjectID object, const PropertyAddress& address) override {
    return find(object, address) != nullptr;
  }
  OSStatus isPropertySettable(ObjectID, const PropertyAddress&, bool&) override {
    return kUnknown;
  }
  OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                    std::uint32_t& size) override {
    const ScriptedProperty* p = find(object, address);
    if (!p) return kUnknown;
    if (p->sizeStatus != 0) return p->sizeStatus;
    // A property with a value is read as a reference, so it announces the size of one pointer,
    // whatever is in bytes.
    size = p->reportedSize.value_or(p->value.isNull() ? std::uint32_t(p->bytes.size())
                                                      : std::uint32_t(sizeof(void*)));
    return 0;
  }
  OSStatus getPropertyData(ObjectID object, const PropertyAddress& address,
                                std::uint32_t& size, void* data) override {
    // Counted before the lookup, so failed reads count too and a test can prove that a list was
    // refused without a read.
    ++reads;
    const ScriptedProperty* p = find(object, address);
    if (!p) return kUnknown;
    if (p->readStatus != 0) return p->readStatus;
    if (p->nullReference || !p->value.isNull()) {
      // Each read takes a reference of its own, which the caller must release. The pointer is
      // written without looking at the incoming size, so the buffer must have room for it.
      const void* ref = p->nullReference ? nullptr : p->value.retainedRef();
      std::memcpy(data, &ref, sizeof(ref));
      size = sizeof(ref);
      return 0;
    }
    // Copies no more than the buffer holds: with 12 bytes scripted and a size of 8, 8 are copied
    // and, without a returnedSize, 8 is reported.
    const std::uint32_t copied = std::min<std::uint32_t>(size, std::uint32_t(p->bytes.size()));
    std::memcpy(data, p->bytes.data(), copied);
    size = p->returnedSize.value_or(copied);
    return 0;
  }
  OSStatus setPropertyData(ObjectID, const PropertyAddress&, std::uint32_t,
                                const void*) override {
    return kUnknown;
  }
  OSStatus addPropertyListener(ObjectID, const PropertyAddress&,
                                    PropertyListenerProc, void*) override {
    return kUnknown;
  }
  OSStatus removePropertyListener(ObjectID, const PropertyAddress&,
                                       PropertyListenerProc, void*) override {
    return kUnknown;
  }
  OSStatus createPrivateProcessTap(const std::string&, const std::string&, ObjectID&,
                                        ProcessTapMuteMode) override {
    return kUnknown;
  }
  OSStatus destroyProcessTap(ObjectID) override { return kUnknown; }
  OSStatus createPrivateAggregate(const std::string&, const std::string&, const std::string&,
                                       ObjectID&, bool, std::uint32_t) override {
    return kUnknown;
  }
  OSStatus destroyAggregate(ObjectID) override { return kUnknown; }
  OSStatus createIOProc(ObjectID, IOProc, void*, IOProcID&) override {
    return kUnknown;
  }
  OSStatus startDevice(ObjectID, IOProcID) override { return kUnknown; }
  OSStatus stopDevice(ObjectID, IOProcID) override { return kUnknown; }
  OSStatus destroyIOProc(ObjectID, IOProcID) override { return kUnknown; }

 private:
  static constexpr OSStatus kUnknown = simaudio::status::kUnknownProperty;
  using Key = std::tuple<ObjectID, std::uint32_t, std::uint32_t, std::uint32_t>;
  static Key key(ObjectID object, const PropertyAddress& a) {
    return {object, a.selector, a.scope, a.element};
  }
  // Looks up without inserting, so asking about an unscripted property leaves it unknown.
  const ScriptedProperty* find(ObjectID object, const PropertyAddress& address) const {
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
