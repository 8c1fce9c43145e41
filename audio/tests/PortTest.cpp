/*
 * Checks, against a scripted hardware layer, what a port made by makeCoreAudioPort asks for when
 * it creates private process taps and private aggregate devices. A test sets status, size and
 * value fields on TapHal, calls the port, then inspects the descriptions TapHal recorded. Tap
 * creation translates the program's own pid to a process object, reads the pid back from that
 * object, and only then asks for the tap, so a refusal can be traced to one step. Separate tests
 * build a tap description directly and call a port that has no hardware layer.
 */
#include "audio/Port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "audio/ProcessTap.h"
#include "platform/cf/Uuid.h"

namespace ostrel::audio {
namespace {

namespace st = simaudio::status;
namespace sel = simaudio::selector;

constexpr ObjectID kOwnProcess = 77;
constexpr const char* kCompanionUid = "com.quarrytone.corvale.device";

// A hardware layer that answers the process look-ups of tap creation as
// scripted and records the descriptions it is asked to create.
class TapHal : public simaudio::Hal {
 public:
  // The defaults script a successful look-up: statuses are 0, both sizes are the 4 bytes of a
  // 32-bit value, and the process object reports this program's pid. A test changes just the field
  // for the step it wants to fail.
  OSStatus translateStatus = 0;
  std::uint32_t translateSize = 4;
  ObjectID process = kOwnProcess;
  OSStatus pidStatus = 0;
  std::uint32_t pidSize = 4;
  std::int32_t pid = static_cast<std::int32_t>(::getpid());
  // Shared by tap and aggregate creation. A nonzero value makes either return it without writing
  // an id, though the description is still recorded.
  OSStatus createStatus = 0;

  // These stay empty until the matching call arrives, which lets a test tell a call that was not
  // made from one that was made and failed.
  std::optional<std::int32_t> translatedPid;
  std::optional<cf::Value> tapDescription;
  std::optional<cf::Value> aggregateDescription;

  bool hasProperty(ObjectID, const PropertyAddress&) override { return false; }
  // Calls that the scripted creation paths do not need answer with an error, so a port that came
  // to depend on one would get a failure, not a plausible value.
  OSStatus isPropertySettable(ObjectID, const PropertyAddress&, bool&) override {
    return st::kUnknownProperty;
  }
  OSStatus getPropertyDataSize(ObjectID, const PropertyAddress&, std::uint32_t, const void*,
                               std::uint32_t&) override {
    return st::kUnknownProperty;
  }
  OSStatus getPropertyData(ObjectID object, const PropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& size,
                           void* data) override {
    const PropertyAddress translate{sel::kTranslatePidToProcess, simaudio::scope::kGlobal, 0};
    const PropertyAddress pidAddress{sel::kProcessPid, simaudio::scope::kGlobal, 0};
    if (object == simaudio::kSystemObject && address == translate) {
      // The pid to translate comes in as the qualifier and the object id goes out through data.
      // size is the buffer's capacity on entry and the returned byte count on exit.
      if (qualifierSize != 4 || size != 4) return st::kBadPropertySize;
      std::int32_t asked = 0;
      std::memcpy(&asked, qualifier, 4);
      // Recorded before the scripted status is applied, so even a failed translation shows which
      // pid was asked for.
      translatedPid = asked;
      if (translateStatus != 0) return translateStatus;
      // Four bytes are copied whatever translateSize says. With translateSize 2 the id is still
      // intact, so only a check of the size can refuse the answer.
      std::memcpy(data, &process, 4);
      size = translateSize;
      return 0;
    }
    // The pid is served only for the object the translation handed out. With process set to 0, a
    // read on object 0 would succeed and return the own pid, so the refusal expected for that case
    // has to come from the port's handling of the zero id.
    if (object == process && address == pidAddress) {
      if (pidStatus != 0) return pidStatus;
      std::memcpy(data, &pid, 4);
      size = pidSize;
      return 0;
    }
    return st::kUnknownProperty;
  }
  OSStatus setPropertyData(ObjectID, const PropertyAddress&, std::uint32_t, const void*) override {
    return st::kUnknownProperty;
  }
  OSStatus addPropertyListener(ObjectID, const PropertyAddress&, PropertyListenerProc,
                               void*) override {
    return st::kUnknownProperty;
  }
  OSStatus removePropertyListener(ObjectID, const PropertyAddress&, PropertyListenerProc,
                                  void*) override {
    return st::kUnknownProperty;
  }
  OSStatus createProcessTap(const cf::Value& description, ObjectID& tap) override {
    tapDescription = description;
    if (createStatus == 0) tap = 500;
    return createStatus;
  }
  OSStatus destroyProcessTap(ObjectID) override { return st::kUnknownProperty; }
  OSStatus createAggregateDevice(const cf::Value& description, ObjectID& device) override {
    aggregateDescription = description;
    if (createStatus == 0) device = 600;
    return createStatus;
  }
  OSStatus destroyAggregateDevice(ObjectID) override { return st::kUnknownProperty; }
  OSStatus createIOProc(ObjectID, IOProc, void*, IOProcID&) override {
    return st::kUnknownProperty;
  }
  OSStatus startDevice(ObjectID, IOProcID) override { return st::kUnknownProperty; }
  OSStatus stopDevice(ObjectID, IOProcID) override { return st::kUnknownProperty; }
  OSStatus destroyIOProc(ObjectID, IOProcID) override { return st::kUnknownProperty; }
};

class PrivateTap : public ::testing::Test {
 protected:
  // Declared before port_ because members are initialised in declaration order and port_ is built
  // from it. The fixture keeps its own reference to read the records after a call.
  std::shared_ptr<TapHal> hal_ = std::make_shared<TapHal>();
  std::shared_ptr<CoreAudioPort> port_ = makeCoreAudioPort(hal_);
  ObjectID tap_ = 0;

  OSStatus create(const std::string& uid = "usb-1",
                  ProcessTapMuteMode mode = ProcessTapMuteMode::mutedWhenTapped) {
    return port_->createPrivateProcessTap(uid, "Corvale Tap", tap_, mode);
  }
};

TEST_F(PrivateTap, ExcludesOwnProcessOnTheDevice) {
  EXPECT_EQ(create(), 0);
  EXPECT_EQ(tap_, 500u);
  EXPECT_EQ(hal_->translatedPid, static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(hal_->tapDescription);
  const cf::Value& d = *hal_->tapDescription;
  // The list holds the translated object id, 77, and not the pid. Together with exclusive being
  // true, it names the process the tap leaves out.
  EXPECT_EQ(*d.find("processes"), cf::Value::array({cf::Value::integer(kOwnProcess)}));
  EXPECT_EQ(d.find("exclusive")->asBool(), true);
  EXPECT_EQ(d.find("device")->asString(), "usb-1");
  EXPECT_EQ(d.find("stream")->asInt64(), 0);
  EXPECT_EQ(d.find("name")->asString(), "Corvale Tap");
  EXPECT_EQ(d.find("private")->asBool(), true);
  EXPECT_EQ(d.find("mixdown")->asBool(), true);
  EXPECT_EQ(d.find("mono")->asBool(), false);
  EXPECT_EQ(d.find("mute")->asInt64(), int(MuteBehavior::mutedWhenTapped));
  // The test does not choose the uuid, so it can only check that the text parses as one.
  EXPECT_TRUE(cf::Uuid::parse(d.find("uuid")->asString()));
}

TEST_F(PrivateTap, ModeOneLeavesTheAudioAudibleEveryOtherModeMutes) {
  // The cast values 2 and 255 end up with mutedWhenTapped, so a mode other than unmuted falls on
  // the muting side instead of being refused.
  const std::pair<ProcessTapMuteMode, MuteBehavior> cases[] = {
      {ProcessTapMuteMode::unmuted, MuteBehavior::unmuted},
      {ProcessTapMuteMode::mutedWhenTapped, MuteBehavior::mutedWhenTapped},
      {static_cast<ProcessTapMuteMode>(2), MuteBehavior::mutedWhenTapped},
      {static_cast<ProcessTapMuteMode>(255), MuteBehavior::mutedWhenTapped},
  };
  for (const auto& [mode, behavior] : cases) {
    SCOPED_TRACE(int(mode));
    EXPECT_EQ(create("usb-1", mode), 0);
    EXPECT_EQ(hal_->tapDescription->find("mute")->asInt64(), int(behavior));
  }
}

// The uid is the only difference from a plain create(), whose description has mixdown true, so the
// choice depends on the uid alone.
TEST_F(PrivateTap, CompanionDeviceIsTappedWithoutMixdown) {
  EXPECT_EQ(create(kCompanionUid), 0);
  EXPECT_EQ(hal_->tapDescription->find("mixdown")->asBool(), false);
}

struct TapRefusal {
  const char* name;
  // A plain function pointer, so the lambdas given here cannot capture; they work only on the
  // TapHal passed in.
  void (*script)(TapHal&);
  OSStatus expected;
};

class PrivateTapRefusals : public ::testing::TestWithParam<TapRefusal> {};

TEST_P(PrivateTapRefusals, ReturnTheirCodeWithoutCreatingATap) {
  auto hal = std::make_shared<TapHal>();
  GetParam().script(*hal);
  auto port = makeCoreAudioPort(hal);
  ObjectID tap = 0;
  EXPECT_EQ(port->createPrivateProcessTap("usb-1", "Corvale Tap", tap, ProcessTapMuteMode::unmuted),
            GetParam().expected);
  // createStatus is still 0 here, so had the port gone on to create a tap, the description would
  // be set and tap would be 500.
  EXPECT_FALSE(hal->tapDescription);
  EXPECT_EQ(tap, 0u);
}

// The cases follow the order of the look-ups. A failing status, such as -50, comes back unchanged,
// while the port picks the code itself when a call succeeds with a bad answer: kBadPropertySize
// for a size other than 4, kUnspecified for object 0, and kBadObject for a pid that is not the
// program's own, including 0.
INSTANTIATE_TEST_SUITE_P(
    Steps, PrivateTapRefusals,
    ::testing::Values(
        TapRefusal{"translationFailsUnchanged",
                   [](TapHal& h) { h.translateStatus = st::kBadDevice; }, st::kBadDevice},
        TapRefusal{"translationWrongSize", [](TapHal& h) { h.translateSize = 2; },
                   st::kBadPropertySize},
        TapRefusal{"noProcessObject", [](TapHal& h) { h.process = 0; }, st::kUnspecified},
        TapRefusal{"pidReadFailsUnchanged", [](TapHal& h) { h.pidStatus = -50; }, -50},
        TapRefusal{"pidWrongSize", [](TapHal& h) { h.pidSize = 8; }, st::kBadPropertySize},
        TapRefusal{"foreignProcess", [](TapHal& h) { h.pid += 1; }, st::kBadObject},
        TapRefusal{"zeroPid", [](TapHal& h) { h.pid = 0; }, st::kBadObject}),
    [](const auto& info) { return std::string(info.param.name); });

// The byte FF cannot occur in UTF-8, and C3 opens a two-byte sequence that ends too early.
// translatedPid is still empty after both calls, so the texts are checked before the first
// look-up.
TEST_F(PrivateTap, TextsThatAreNotUtf8AreRefused) {
  EXPECT_EQ(create("usb-\xFF"), st::kUnspecified);
  EXPECT_EQ(port_->createPrivateProcessTap("usb-1", "\xC3", tap_, ProcessTapMuteMode::unmuted),
            st::kUnspecified);
  EXPECT_FALSE(hal_->translatedPid);
}

TEST_F(PrivateTap, CreationStatusIsReturnedUnchanged) {
  hal_->createStatus = st::kIllegalOperation;
  EXPECT_EQ(create(), st::kIllegalOperation);
}

// The first call is the control; each later one changes a single argument. Refused are the muted
// behavior, process object 0, a null uid, a null name and a name that is not a string.
TEST(TapDescription, RefusesWhatCannotDescribeAPrivateTap) {
  const cf::Value uid = cf::Value::string("usb-1");
  const cf::Value name = cf::Value::string("tap");
  EXPECT_FALSE(makePrivateDeviceTapDescription(uid, name, 5, MuteBehavior::unmuted).isNull());
  EXPECT_TRUE(makePrivateDeviceTapDescription(uid, name, 5, MuteBehavior::muted).isNull());
  EXPECT_TRUE(makePrivateDeviceTapDescription(uid, name, 0, MuteBehavior::unmuted).isNull());
  EXPECT_TRUE(makePrivateDeviceTapDescription({}, name, 5, MuteBehavior::unmuted).isNull());
  EXPECT_TRUE(makePrivateDeviceTapDescription(uid, {}, 5, MuteBehavior::unmuted).isNull());
  EXPECT_TRUE(makePrivateDeviceTapDescription(uid, cf::Value::integer(1), 5, MuteBehavior::unmuted)
                  .isNull());
}

class PrivateAggregate : public PrivateTap {
 protected:
  ObjectID aggregate_ = 0;
};

TEST_F(PrivateAggregate, DescribesOneDeviceAndOneTap) {
  EXPECT_EQ(port_->createPrivateAggregate("usb-1", "tap-uid", "Corvale Route", aggregate_, true, 2),
            0);
  EXPECT_EQ(aggregate_, 600u);
  ASSERT_TRUE(hal_->aggregateDescription);
  const cf::Value& d = *hal_->aggregateDescription;
  const std::string uid = d.find("uid")->asString();
  const std::string prefix = "com.quarrytone.corvale.control.aggregate.";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // must stop the test on failure, since substr throws when the uid is shorter than the prefix.
  ASSERT_EQ(uid.rfind(prefix, 0), 0u);
  EXPECT_TRUE(cf::Uuid::parse(uid.substr(prefix.size())));
  EXPECT_EQ(d.find("name")->asString(), "Corvale Route");
  // The device uid is used twice: as the master and as the single entry of subdevices.
  EXPECT_EQ(d.find("master")->asString(), "usb-1");
  EXPECT_EQ(d.find("private")->asInt64(), 1);
  EXPECT_EQ(d.find("stacked")->asInt64(), 1);
  EXPECT_EQ(*d.find("subdevices"),
            cf::Value::array({cf::Value::dictionary({{"uid", cf::Value::string("usb-1")},
                                                     {"channels-in", cf::Value::integer(0)},
                                                     {"channels-out", cf::Value::integer(2)}})}));
  EXPECT_EQ(
      *d.find("taps"),
      cf::Value::array({cf::Value::dictionary({{"uid", cf::Value::string("tap-uid")},
                                               {"drift", cf::Value::integer(1)},
                                               {"drift quality", cf::Value::integer(127)}})}));
}

// A count of 0 means the key is absent, not stored as 0; find returns null for an absent key.
TEST_F(PrivateAggregate, NoOutputChannelCountLeavesItOut) {
  EXPECT_EQ(port_->createPrivateAggregate("usb-1", "tap-uid", "Route", aggregate_, false, 0), 0);
  const cf::Value& d = *hal_->aggregateDescription;
  EXPECT_EQ(d.find("stacked")->asInt64(), 0);
  EXPECT_EQ(d.find("subdevices")->asArray().at(0).find("channels-out"), nullptr);
}

TEST_F(PrivateAggregate, EachAggregateGetsItsOwnUid) {
  port_->createPrivateAggregate("usb-1", "tap-uid", "Route", aggregate_, false, 0);
  // Copied out because the next creation replaces the recorded description. Both calls pass the
  // same arguments, so the difference comes from the part the port generates.
  const std::string first = hal_->aggregateDescription->find("uid")->asString();
  port_->createPrivateAggregate("usb-1", "tap-uid", "Route", aggregate_, false, 0);
  EXPECT_NE(hal_->aggregateDescription->find("uid")->asString(), first);
}

TEST_F(PrivateAggregate, TextsThatAreNotUtf8AreRefused) {
  EXPECT_EQ(port_->createPrivateAggregate("usb-1", "tap-\xFF", "Route", aggregate_, false, 0),
            st::kUnspecified);
  EXPECT_FALSE(hal_->aggregateDescription);
}

// A null layer still yields a usable port object. Its calls report failure: false where the result
// is a bool, kUnspecified where it is a status.
TEST(ForwardingPort, WithoutAHardwareLayerEveryCallFails) {
  auto port = makeCoreAudioPort(nullptr);
  ASSERT_TRUE(port);
  std::uint32_t size = 0;
  const PropertyAddress address{sel::kDevices, simaudio::scope::kGlobal, 0};
  EXPECT_FALSE(port->hasProperty(simaudio::kSystemObject, address));
  EXPECT_EQ(port->getPropertyDataSize(simaudio::kSystemObject, address, size), st::kUnspecified);
  ObjectID tap = 0;
  EXPECT_EQ(port->createPrivateProcessTap("a", "b", tap, ProcessTapMuteMode::unmuted),
            st::kUnspecified);
}

}  // namespace
}  // namespace ostrel::audio
