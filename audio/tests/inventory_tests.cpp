// The device inventory over the simulated machine, and the pure questions asked
// of its records: suitability, class labels, routing, clock and order.
#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/DeviceClass.h"
#include "audio/tests/inventory_fixture.h"

namespace ostrel::audio {
namespace {

using namespace testing;
namespace st = simaudio::status;

// The scenario's own UID for its USB device. It is passed both to the model and to findByUID, so
// it must match the scenario text to the letter.
constexpr const char* kUsbUid = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";

// ---------------------------------------------------------------- the pass

class InventoryTest : public ModelTest {};

// The expected values are the literals of the default scenario, so a change to that scenario's USB
// device, speakers or driver has to be repeated here.
TEST_F(InventoryTest, ReadsEveryFieldOfEveryDeviceInListOrder) {
  load(simaudio::defaultScenario());
  const Inventory inv = inventory(*port_);
  ASSERT_TRUE(inv.listRead);
  EXPECT_TRUE(inv.complete);

  // The order is checked against a raw read of the system object's device list through the same
  // port, so the test does not depend on how the model numbers its devices.
  std::vector<std::uint32_t> listed;
  for (const Device& d : inv.devices) listed.push_back(d.objectID);
  std::vector<std::uint32_t> ids(listed.size());
  // The size is in bytes, four for each 32-bit id. If the raw list were shorter than the
  // inventory, the unused slots would stay 0 and the comparison would fail.
  std::uint32_t size = std::uint32_t(ids.size() * 4);
  ASSERT_EQ(
      port_->getPropertyData(simaudio::kSystemObject,
                             propertyAddress(sel::kDevices, scope::kGlobal, 0), size, ids.data()),
      0);
  EXPECT_EQ(listed, ids);

  // Asserted rather than expected, because the lines below dereference the optional.
  const std::optional<Device> usb = findByUID(inv.devices, kUsbUid);
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->objectID, model_->deviceId(kUsbUid));
  EXPECT_EQ(usb->name, "Studio 8");
  EXPECT_EQ(usb->model, "Studio 8 USB");
  EXPECT_EQ(usb->manufacturer, "Quarrytone Audio");
  EXPECT_EQ(usb->nominalSampleRate, 48000);
  EXPECT_EQ(usb->actualSampleRate, 48000);
  EXPECT_EQ(usb->bufferFrameSize, 256u);
  EXPECT_EQ(usb->transportType, fourCC("usb "));
  EXPECT_EQ(usb->inputChannels, 2u);
  EXPECT_EQ(usb->outputChannels, 8u);
  // Read together with the next line: the stream terminals were read and none is a speaker. With
  // this flag false, the speaker flag would say nothing about the device.
  EXPECT_TRUE(usb->outputStreamsRead);
  EXPECT_FALSE(usb->speakerTerminal);
  EXPECT_TRUE(usb->alive && usb->canBeDefault && usb->canBeSystemDefault);
  // A hog pid of -1 means that no process holds the device exclusively.
  EXPECT_EQ(usb->hogPid, -1);
  EXPECT_TRUE(usb->nominalSampleRateRead && usb->actualSampleRateRead && usb->bufferFrameSizeRead &&
              usb->aliveRead);

  const std::optional<Device> speakers = findByUID(inv.devices, "BuiltInSpeakerDevice");
  ASSERT_TRUE(speakers);
  EXPECT_TRUE(speakers->outputStreamsRead);
  EXPECT_TRUE(speakers->speakerTerminal);

  // The driver is recognised by its UID and not by its transport, which is why the transport gets
  // a check of its own.
  const std::optional<Device> driver = findVirtualDevice(inv.devices);
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->transportType, fourCC("virt"));
}

// A machine without devices is a successful read. The two flags are what separates it from a
// failed list read, which leaves the same empty vector.
TEST_F(InventoryTest, EmptyListIsReadAndComplete) {
  load(machine({}));
  const Inventory inv = inventory(*port_);
  EXPECT_TRUE(inv.listRead);
  EXPECT_TRUE(inv.complete);
  EXPECT_TRUE(inv.devices.empty());
}

TEST_F(InventoryTest, UnreadableListGivesNothing) {
  load(simaudio::defaultScenario());
  // The fault sits on the system object's list property, so there are no ids to go on with: the
  // pass ends with no devices and both flags false, although the machine has devices.
  simaudio::PropertyFault fault;
  fault.readStatus = st::kUnspecified;
  model_->setFault(simaudio::kSystemObject, propertyAddress(sel::kDevices, scope::kGlobal, 0),
                   fault);
  const Inventory inv = inventory(*port_);
  EXPECT_FALSE(inv.listRead);
  EXPECT_FALSE(inv.complete);
  EXPECT_TRUE(inv.devices.empty());
}

// Failed or empty texts keep the device but make the pass incomplete only for
// the name and UID.
TEST_F(InventoryTest, NameAndUidDecideCompleteness) {
  struct Case {
    const char* name;
    std::uint32_t selector;
    bool emptyText;  // else the read fails
    bool complete;
  };
  // Read failure and empty text count alike. The UID and the name are needed to recognise a
  // device, so losing either clears the complete flag; the model and maker texts are descriptive
  // and leave it set.
  const Case cases[] = {
      {"uid unreadable", sel::kUid, false, false},
      {"uid empty", sel::kUid, true, false},
      {"name unreadable", sel::kName, false, false},
      {"name empty", sel::kName, true, false},
      {"model unreadable", sel::kModel, false, true},
      {"maker empty", sel::kManufacturer, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case loads the machine anew. The last two rows expect a complete pass, which holds only
    // if the UID and name faults of the earlier rows are gone. The id of B has to be asked for
    // after the load.
    load(machine({outputDescription("A", "Alpha"), outputDescription("B", "Beta")}));
    const ObjectID b = model_->deviceId("B");
    simaudio::PropertyFault fault;
    // An injected empty string is a read that succeeds and yields nothing; the other branch makes
    // the read itself return an error.
    if (c.emptyText) {
      fault.value = cf::Value::string("");
    } else {
      fault.readStatus = st::kBadObject;
    }
    model_->setFault(b, propertyAddress(c.selector, scope::kGlobal, 0), fault);
    const Inventory inv = inventory(*port_);
    EXPECT_TRUE(inv.listRead);
    EXPECT_EQ(inv.complete, c.complete);
    // The faulty device keeps its place in the list. The fault is on the second of two devices, so
    // the pass has already read a sound one when it meets it.
    ASSERT_EQ(inv.devices.size(), 2u);
    EXPECT_EQ(inv.devices[1].objectID, b);
    if (c.selector == sel::kUid) {
      EXPECT_EQ(inv.devices[1].uid, "");
    }
    EXPECT_EQ(inv.devices[1].outputChannels, 2u);  // the other reads went on
  }
}

TEST_F(InventoryTest, PreferredPairIsTakenOnlyWhenSound) {
  struct Case {
    const char* name;
    std::uint32_t channels;
    std::uint32_t left, right;
    std::optional<std::uint32_t> returnedSize;
    std::optional<OSStatus> readStatus;
    std::uint32_t wantLeft, wantRight;
  };
  // A pair is taken if both channels lie between 1 and the output channel count, they differ, and
  // all 8 bytes were read without error. Order does not matter, so 2 and 1 stay reversed. Any
  // other answer gives 1 and 2 as a whole: with 2 channels, the pair 3 and 4 is dropped, and for 0
  // and 2 the valid right channel is not kept either.
  const Case cases[] = {
      {"3 and 4 of 8", 8, 3, 4, {}, {}, 3, 4},
      {"reversed", 2, 2, 1, {}, {}, 2, 1},
      {"3 and 4 of 2", 2, 3, 4, {}, {}, 1, 2},
      {"same channel", 2, 2, 2, {}, {}, 1, 2},
      {"channel 0", 8, 0, 2, {}, {}, 1, 2},
      {"short read", 8, 3, 4, 4u, {}, 1, 2},
      {"failed read", 8, 3, 4, {}, st::kUnknownProperty, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(machine({outputDescription("A", "Alpha", fourCC("usb "), c.channels)}));
    simaudio::PropertyFault fault;
    const std::uint32_t pair[2] = {c.left, c.right};
    // The property is two 32-bit channel numbers, left then right, so the raw answer is 8 bytes in
    // the machine's own byte order.
    fault.bytes = cf::Bytes(reinterpret_cast<const std::uint8_t*>(pair),
                            reinterpret_cast<const std::uint8_t*>(pair) + 8);
    // In the short read case the injected bytes still hold a plausible 3 and 4, but the reported
    // size is 4. A reader that ignored the size would accept the pair.
    fault.returnedSize = c.returnedSize;
    fault.readStatus = c.readStatus;
    model_->setFault(model_->deviceId("A"),
                     propertyAddress(sel::kPreferredStereoChannels, scope::kOutput, 0), fault);
    const Device d = device("A");
    EXPECT_EQ(d.preferredLeft, c.wantLeft);
    EXPECT_EQ(d.preferredRight, c.wantRight);
    // The selected pair starts out equal to the preferred one, fallback included.
    EXPECT_EQ(d.selectedLeft, c.wantLeft);
    EXPECT_EQ(d.selectedRight, c.wantRight);
  }
}

TEST_F(InventoryTest, OneUnreadableTerminalClearsBothStreamFlags) {
  simaudio::DeviceDescription description = speakerDescription();
  // The speaker is one stream of two, which is enough to set speakerTerminal while both terminals
  // can be read.
  description.outputStreams = {{2, simaudio::terminal::kSpeaker}, {2, simaudio::terminal::kLine}};
  simaudio::DeviceDescription silent = outputDescription("In", "Microphone");
  // This device has an input stream and no output stream, for the last checks of the test.
  silent.outputStreams.clear();
  silent.inputStreams = {{2, simaudio::terminal::kMicrophone}};
  load(machine({description, silent}));

  const ObjectID speakers = model_->deviceId("BuiltInSpeakerDevice");
  // Checked before the fault goes in, so the later false comes from the fault and not from the way
  // the device was described.
  EXPECT_TRUE(device("BuiltInSpeakerDevice").speakerTerminal);
  const std::vector<ObjectID> streams = model_->streamsOf(speakers, scope::kOutput);
  ASSERT_EQ(streams.size(), 2u);
  simaudio::PropertyFault fault;
  fault.readStatus = st::kBadObject;
  // The fault hits the second stream, the line output. The first still reports a speaker, yet that
  // partial result is dropped: with one terminal unknown, both flags are cleared.
  model_->setFault(streams[1], propertyAddress(sel::kTerminalType, scope::kGlobal, 0), fault);
  const Device d = device("BuiltInSpeakerDevice");
  EXPECT_FALSE(d.outputStreamsRead);
  EXPECT_FALSE(d.speakerTerminal);

  // Nothing failed here, but with no output stream to read the flag stays false as well. A false
  // outputStreamsRead therefore means either a failed read or no streams at all.
  const Device in = device("In");
  EXPECT_FALSE(in.outputStreamsRead);
  EXPECT_EQ(in.inputChannels, 2u);
  EXPECT_EQ(in.outputChannels, 0u);
}

TEST_F(InventoryTest, FailedNumericReadsLeaveDefaultsAndClearTheirFlags) {
  simaudio::DeviceDescription description = outputDescription("A", "Alpha");
  // The hog pid gets no fault. Finding 4242 in the record shows that the failures around it did
  // not stop the remaining reads.
  description.hogPid = 4242;
  load(machine({description}));
  const ObjectID a = model_->deviceId("A");
  simaudio::PropertyFault fault;
  fault.readStatus = st::kUnspecified;
  for (std::uint32_t s : {sel::kNominalSampleRate, sel::kActualSampleRate, sel::kBufferFrameSize,
                          sel::kTransportType, sel::kAlive}) {
    model_->setFault(a, propertyAddress(s, scope::kGlobal, 0), fault);
  }
  // Whether a device can be a default is asked for each direction, so this fault needs the output
  // scope; in the global scope used above it would not meet the read.
  model_->setFault(a, propertyAddress(sel::kCanBeSystemDefault, scope::kOutput, 0), fault);
  const Device d = device("A");
  EXPECT_EQ(d.hogPid, 4242);
  EXPECT_FALSE(d.nominalSampleRateRead);
  EXPECT_FALSE(d.actualSampleRateRead);
  EXPECT_FALSE(d.bufferFrameSizeRead);
  EXPECT_FALSE(d.aliveRead);
  // A failed read leaves 0, which could be taken for a real answer. The Read flags are how a
  // caller tells the two apart.
  EXPECT_EQ(d.nominalSampleRate, 0);
  EXPECT_EQ(d.actualSampleRate, 0);
  EXPECT_EQ(d.bufferFrameSize, 0u);
  EXPECT_EQ(d.transportType, 0u);
  EXPECT_FALSE(d.alive);
  // The twin property in the same scope has no fault and still reads true, so each of the two is
  // read for itself.
  EXPECT_TRUE(d.canBeDefault);
  EXPECT_FALSE(d.canBeSystemDefault);
  EXPECT_FALSE(hasReadableRoutingConfiguration(d));
  EXPECT_TRUE(hasStablePublishedClock(d));  // an unread actual rate counts as stable
}

// ---------------------------------------------------------------- records

Device suitable(std::string uid, std::string name, std::uint32_t transport = fourCC("usb ")) {
  // A baseline record that passes isSuitablePhysicalOutput. The tests below change one property at
  // a time, so a changed answer can be put down to that property.
  Device d;
  // Records share object ID 10 unless a test sets its own, so tests that look at identity or order
  // by ID must assign different ones.
  d.objectID = 10;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.transportType = transport;
  // Two channels is the smallest count that passes; a record with one is rejected.
  d.outputChannels = 2;
  d.alive = d.canBeDefault = d.canBeSystemDefault = true;
  return d;
}

TEST(DeviceRecords, SuitabilityLabelAndInterfaceForEveryTransport) {
  struct Case {
    const char* transport;
    bool suitable;
    const char* label;
    bool interface;
  };
  // The three answers do not follow from one another. Bluetooth is suitable without being an
  // interface, and "eavb" and "fgrp" share the generic label with transport 0 although they are
  // unsuitable. Transport 0, which a failed transport read also leaves, is accepted.
  const Case cases[] = {
      {"bltn", true, "built-in output", false},      {"usb ", true, "USB interface", true},
      {"thun", true, "Thunderbolt interface", true}, {"1394", true, "FireWire interface", true},
      {"pci ", true, "PCI interface", true},         {"blue", true, "Bluetooth output", false},
      {"blea", true, "Bluetooth output", false},     {"airp", false, "AirPlay output", false},
      {"hdmi", true, "display output", false},       {"dprt", true, "display output", false},
      {"eavb", false, "audio output", false},        {"grup", false, "aggregate device", false},
      {"fgrp", false, "audio output", false},        {"virt", false, "virtual device", false},
      {"\0\0\0\0", true, "audio output", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    // The first character goes into the top byte, so "usb " becomes 0x75736220. Each char passes
    // through an unsigned byte first; a negative char would otherwise be sign-extended and spill
    // ones into the higher bytes.
    const std::uint32_t code = (std::uint32_t(std::uint8_t(c.transport[0])) << 24) |
                               (std::uint32_t(std::uint8_t(c.transport[1])) << 16) |
                               (std::uint32_t(std::uint8_t(c.transport[2])) << 8) |
                               std::uint32_t(std::uint8_t(c.transport[3]));
    const Device d = suitable("uid-1", "Output", code);
    EXPECT_EQ(isSuitablePhysicalOutput(d), c.suitable);
    EXPECT_EQ(deviceClass(d), c.label);
    EXPECT_EQ(hasAutomaticInterfaceTransport(d), c.interface);
  }
}

TEST(DeviceRecords, SuitabilityRules) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Device&);
    bool suitable;
  };
  // Each row makes a single difference that decides the answer. The last two rows show that the
  // aggregate prefix includes its final dot: with ".1234" after it the record is rejected, while
  // the same text ending before the dot is an ordinary UID and passes.
  const Case cases[] = {
      {"as is", [](Device&) {}, true},
      {"not alive", [](Device& d) { d.alive = false; }, false},
      {"not default", [](Device& d) { d.canBeDefault = false; }, false},
      {"not system default", [](Device& d) { d.canBeSystemDefault = false; }, false},
      {"one channel", [](Device& d) { d.outputChannels = 1; }, false},
      {"no uid", [](Device& d) { d.uid.clear(); }, false},
      {"driver", [](Device& d) { d.uid = "com.quarrytone.corvale.device"; }, false},
      {"own aggregate",
       [](Device& d) {
         d.uid = "com.quarrytone.corvale.aggregate.1234";
         // The transport remains an accepted one, so the rejection has to come from the UID.
         d.transportType = fourCC("usb ");
       },
       false},
      {"aggregate prefix without the dot",
       [](Device& d) { d.uid = "com.quarrytone.corvale.aggregate"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = suitable("uid-1", "Output");
    c.change(d);
    EXPECT_EQ(isSuitablePhysicalOutput(d), c.suitable);
  }
}

TEST(DeviceRecords, BuiltInSpeakerTestAndLabel) {
  struct Case {
    const char* name;
    std::uint32_t transport;
    const char* uid;
    bool streamsRead, speaker;
    bool builtInSpeaker;
    const char* label;
  };
  // Built-in transport is required first; then either the known speaker UID or a speaker terminal
  // is enough. The terminal counts only if the streams were read, so a true speaker flag with
  // streamsRead false is ignored. The USB row has both signs and still fails on its transport.
  const Case cases[] = {
      {"speaker uid", fourCC("bltn"), "BuiltInSpeakerDevice", false, false, true, "Mac speakers"},
      {"speaker terminal", fourCC("bltn"), "Other", true, true, true, "Mac speakers"},
      {"terminal unread", fourCC("bltn"), "Other", false, true, false, "built-in output"},
      {"headphones", fourCC("bltn"), "Other", true, false, false, "built-in output"},
      {"usb speaker", fourCC("usb "), "BuiltInSpeakerDevice", true, true, false, "USB interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = suitable(c.uid, "Speakers", c.transport);
    d.outputStreamsRead = c.streamsRead;
    d.speakerTerminal = c.speaker;
    EXPECT_EQ(isBuiltInSpeakerOutput(d), c.builtInSpeaker);
    EXPECT_EQ(deviceClass(d), c.label);
  }
}

// Names and UIDs inside one another go whole, whatever the order given.
TEST(DeviceRecords, RedactedReplacesUidsThenNamesLongestFirst) {
  struct Case {
    const char* name;
    // Each entry pairs a secret with the label that replaces it. UIDs and names are separate lists
    // because all UIDs are replaced before any name.
    std::vector<Redaction> uids, names;
    const char* text;
    const char* expected;
  };
  // In the twins row each full UID becomes its label first, so the "Studio 2" inside it is gone
  // before names are searched; the one left over matches two equal names and takes the first, A.
  // In the label row X1 becomes "USB interface", and the name "USB" must not match inside that new
  // text, or the result would start with "USB interface interface". An empty secret is skipped, as
  // it would match at every position.
  const Case cases[] = {
      {"nested names, shorter first", {}, {{"Studio 8", "A"}, {"Studio 8 SN-7Q2K9", "B"}},
       "Studio 8 SN-7Q2K9 and Studio 8", "B and A"},
      {"nested names, longer first", {}, {{"Studio 8 SN-7Q2K9", "B"}, {"Studio 8", "A"}},
       "Studio 8 SN-7Q2K9 and Studio 8", "B and A"},
      {"nested UIDs, shorter first", {{"usb-8", "A"}, {"usb-8-2", "B"}}, {}, "usb-8-2/usb-8", "B/A"},
      {"nested UIDs, longer first", {{"usb-8-2", "B"}, {"usb-8", "A"}}, {}, "usb-8-2/usb-8", "B/A"},
      {"twins: one name inside both UIDs",
       {{"USB:Studio 2:1234", "A"}, {"USB:Studio 2:5678", "B"}},
       {{"Studio 2", "A"}, {"Studio 2", "B"}},
       "USB:Studio 2:5678, USB:Studio 2:1234, Studio 2",
       "B, A, A"},
      {"a longer name after a shorter UID", {{"D8", "A"}}, {{"Desk 8", "A"}, {"Desk 8 Pro", "B"}},
       "Desk 8 Pro on D8", "B on A"},
      {"a label put in is not searched again", {{"X1", "USB interface"}},
       {{"USB", "USB interface"}}, "X1 USB", "USB interface USB interface"},
      {"the same secret twice: the first listed", {{"uid-9", "saved"}, {"uid-9", "active"}}, {},
       "uid-9", "saved"},
      {"empty secrets", {{"", "A"}}, {{"", "B"}}, "text", "text"},
      {"case-sensitive, every occurrence", {}, {{"Amp", "A"}}, "AmpampAmp", "AampA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redacted(c.text, c.uids, c.names), c.expected) << c.name;
  }
}

TEST(DeviceRecords, UniqueBuiltInSpeakerOutput) {
  Device speakers = suitable("BuiltInSpeakerDevice", "Speakers", fourCC("bltn"));
  // An ID different from the default 10, so the result can be told from the other candidates.
  speakers.objectID = 11;
  Device second = suitable("Other", "More Speakers", fourCC("bltn"));
  // This record lacks the known speaker UID, so it needs a terminal that was read to count as a
  // speaker.
  second.outputStreamsRead = second.speakerTerminal = true;
  Device unsuitable = second;
  // Still a built-in speaker, but no longer a suitable output, so it must not count as a second
  // candidate.
  unsuitable.canBeDefault = false;
  const Device usb = suitable("usb", "Interface");

  EXPECT_EQ(findUniqueBuiltInSpeakerOutput({usb, speakers, unsuitable})->objectID, 11u);
  // Two candidates give no result instead of the first one, so a caller is not handed an arbitrary
  // choice.
  EXPECT_FALSE(findUniqueBuiltInSpeakerOutput({speakers, second}));
  EXPECT_FALSE(findUniqueBuiltInSpeakerOutput({usb, unsuitable}));
  EXPECT_FALSE(findUniqueBuiltInSpeakerOutput({}));
}

TEST(DeviceRecords, Finders) {
  // Two records share a UID on purpose, and a third has none, as after a failed UID read.
  Device a = suitable("same", "A");
  a.objectID = 5;
  Device b = suitable("same", "B");
  b.objectID = 6;
  Device unread = suitable("", "C");
  unread.objectID = 7;
  const std::vector<Device> all = {a, b, unread};

  // With duplicate UIDs the first in list order wins, object 5. Adding the object ID in the lookup
  // below reaches the second.
  EXPECT_EQ(findByUID(all, "same")->objectID, 5u);
  EXPECT_FALSE(findByUID(all, "Same"));
  EXPECT_EQ(findByUIDAndObjectID(all, "same", 6)->name, "B");
  EXPECT_FALSE(findByUIDAndObjectID(all, "same", 7));
  // Record 7 has exactly this empty UID and this ID, and is still not found: an empty UID
  // identifies nothing. The same goes for object ID 0 further down, where both values match too.
  EXPECT_FALSE(findByUIDAndObjectID(all, "", 7));
  Device zero = a;
  zero.objectID = 0;
  EXPECT_FALSE(findByUIDAndObjectID({zero}, "same", 0));
  EXPECT_FALSE(findVirtualDevice(all));
  // The record has a USB transport, so the driver's UID alone is enough for a match.
  EXPECT_TRUE(findVirtualDevice({suitable("com.quarrytone.corvale.device", "Corvale")}));
}

TEST(DeviceRecords, RoutingConfiguration) {
  struct Case {
    const char* name;
    void (*change)(Device&);
    bool readable;
  };
  // A rate must be read, finite and above 0. NaN needs its own row because each ordered comparison
  // with it is false, so a plain test for "not above 0" written as rate <= 0 would let it through.
  const Case cases[] = {
      {"as is", [](Device&) {}, true},
      {"alive unread", [](Device& d) { d.aliveRead = false; }, false},
      {"dead", [](Device& d) { d.alive = false; }, false},
      {"rate unread", [](Device& d) { d.nominalSampleRateRead = false; }, false},
      {"rate 0", [](Device& d) { d.nominalSampleRate = 0; }, false},
      {"rate NaN",
       [](Device& d) { d.nominalSampleRate = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"rate infinite",
       [](Device& d) { d.nominalSampleRate = std::numeric_limits<double>::infinity(); }, false},
      {"buffer unread", [](Device& d) { d.bufferFrameSizeRead = false; }, false},
      {"buffer 0", [](Device& d) { d.bufferFrameSize = 0; }, false},
      {"mono", [](Device& d) { d.outputChannels = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = suitable("uid", "Output");
    // The read flags must be set by hand, since suitable() does not touch them. The first row then
    // passes, and each later row takes one condition away.
    d.aliveRead = d.nominalSampleRateRead = d.bufferFrameSizeRead = true;
    d.nominalSampleRate = 48000;
    d.bufferFrameSize = 512;
    c.change(d);
    EXPECT_EQ(hasReadableRoutingConfiguration(d), c.readable);
  }
}

TEST(DeviceRecords, ClockTolerance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double nominal, actual;
    bool actualRead;
    bool stable;
  };
  // The rows fit a limit of 0.05 percent of the nominal rate, but at least 1 Hz, with the limit
  // itself included. At 48000 that is 24 Hz: 48024 and 47976 pass, 47975 does not. At 1000 the
  // percentage gives 0.5, so the 1 Hz floor applies: 1001 passes and 1001.5 fails. When the actual
  // rate was not read, the answer is stable whatever the numbers are, even NaN.
  const Case cases[] = {
      {48000, 48020, true, true},   {48000, 48030, true, false}, {48000, 48024, true, true},
      {48000, 47976, true, true},   {48000, 47975, true, false}, {1000, 1001, true, true},
      {1000, 1001.5, true, false},  {1999, 1998, true, true},    {48000, 0, true, false},
      {0, 48000, true, false},      {48000, nan, true, false},   {48000, inf, true, false},
      {48000, -48000, true, false}, {48000, 0, false, true},     {nan, nan, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.nominal << " / " << c.actual << " read " << c.actualRead);
    // No other field is filled in, so the clock answer rests on these three and does not ask
    // whether the device is alive or suitable.
    Device d;
    d.nominalSampleRate = c.nominal;
    d.actualSampleRate = c.actual;
    d.actualSampleRateRead = c.actualRead;
    EXPECT_EQ(hasStablePublishedClock(d), c.stable);
  }
}

// Name, UID and ID are joined because the records compared have names that differ in case alone
// and partly equal UIDs; a mismatch then shows which record moved.
std::vector<std::string> namesOf(const std::vector<Device>& devices) {
  std::vector<std::string> names;
  for (const Device& d : devices)
    names.push_back(d.name + "/" + d.uid + "/" + std::to_string(d.objectID));
  return names;
}

TEST(DeviceRecords, SuitableOutputsSortByFoldedName) {
  // The AirPlay record is in the list to show that unsuitable devices are dropped before the order
  // is checked. With case ignored, "Alpha" is a prefix of "alpha 2" and so comes first.
  std::vector<Device> devices = {suitable("1", "beta"), suitable("2", "Alpha"),
                                 suitable("3", "alpha 2"), suitable("4", "Zed", fourCC("airp"))};
  std::vector<std::string> names;
  for (const Device& d : suitablePhysicalOutputs(devices)) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha 2", "beta"}));

  // Only A to Z are lowered: '_' sorts before 'a', and 'B' after it.
  devices = {suitable("1", "B"), suitable("2", "_"), suitable("3", "a")};
  names.clear();
  for (const Device& d : suitablePhysicalOutputs(devices)) names.push_back(d.name);
  // The codes are '_' 0x5F, 'a' 0x61 and lowered 'B' 0x62. Folding to upper case instead would
  // give 'A' 0x41 and 'B' 0x42, and '_' would come last.
  EXPECT_EQ(names, (std::vector<std::string>{"_", "a", "B"}));
}

// Equal names must not swap places between reads: every input order gives one order.
TEST(DeviceRecords, EqualNamesAreOrderedByUidThenObjectId) {
  // Three names are equal once folded. The record b comes first of them by its UID although its ID
  // is the highest; a and c share a UID as well, so their IDs 30 and 20 decide.
  Device a = suitable("uid-b", "Speakers");
  a.objectID = 30;
  Device b = suitable("uid-a", "speakers");
  b.objectID = 40;
  Device c = suitable("uid-b", "SPEAKERS");
  c.objectID = 20;
  Device d = suitable("uid-0", "Other");
  std::vector<Device> devices = {a, b, c, d};
  const std::vector<std::string> want = {"Other/uid-0/10", "speakers/uid-a/40", "SPEAKERS/uid-b/20",
                                         "Speakers/uid-b/30"};
  // next_permutation stops when it wraps round to sorted order, so it has to start from sorted
  // indices to visit all 24 input orders.
  std::vector<int> order = {0, 1, 2, 3};
  do {
    std::vector<Device> input;
    for (int i : order) input.push_back(devices[i]);
    EXPECT_EQ(namesOf(suitablePhysicalOutputs(input)), want);
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace ostrel::audio
