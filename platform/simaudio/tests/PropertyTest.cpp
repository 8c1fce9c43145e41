// Objects and properties of the default machine: every value shape, the
// in/out size rules, writes, control objects and the default outputs.
#include <cmath>

#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

using SimAudioProperty = ModelTest;

TEST_F(SimAudioProperty, DeviceListHoldsEveryPluggedDeviceInScenarioOrder) {
  const std::vector<ObjectID> ids = readList(*model, kSystemObject, addr(selector::kDevices));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], dev(kSpeakers));
  EXPECT_EQ(ids[1], dev(kUsb));
  EXPECT_EQ(ids[2], dev(kDisplay));
  EXPECT_EQ(ids[3], dev(kDriverDeviceUid));
  // The system object shares the id space with the devices, so no device may take its id.
  for (ObjectID id : ids) EXPECT_NE(id, kSystemObject);
}

TEST_F(SimAudioProperty, StringPropertiesTravelAsAdoptedReferences) {
  const ObjectID spk = dev(kSpeakers);
  EXPECT_EQ(readString(*model, spk, addr(selector::kName)), "Built-in Speakers");
  EXPECT_EQ(readString(*model, spk, addr(selector::kModel)), "Built-in Output");
  EXPECT_EQ(readString(*model, spk, addr(selector::kManufacturer)), "Ostrel Devices");
  EXPECT_EQ(readString(*model, spk, addr(selector::kUid)), kSpeakers);
  // The size of a string property is that of the reference, 8 bytes, whatever the length of the
  // text.
  std::uint32_t size = 0;
  ASSERT_EQ(model->getPropertyDataSize(spk, addr(selector::kUid), 0, nullptr, size), 0);
  EXPECT_EQ(size, 8u);
  // A buffer smaller than a reference is refused without handing one out.
  const std::int64_t before = cf::Value::liveObjects();
  // Four bytes hold half a reference. If the model made the string before checking the size,
  // nobody could release it and the count of live objects would grow by one.
  std::uint32_t small = 4;
  std::uint32_t buffer = 0;
  EXPECT_EQ(model->getPropertyData(spk, addr(selector::kUid), 0, nullptr, small, &buffer),
            status::kBadPropertySize);
  EXPECT_EQ(cf::Value::liveObjects(), before);
}

// Each read uses the exact type, since a number read with the wrong width is refused rather than
// converted.
TEST_F(SimAudioProperty, NumericDevicePropertiesHaveTheirExactWidths) {
  const ObjectID usb = dev(kUsb);
  EXPECT_EQ(read<std::uint32_t>(*model, usb, addr(selector::kTransportType)), transport::kUsb);
  EXPECT_EQ(read<double>(*model, usb, addr(selector::kNominalSampleRate)), 48000.0);
  EXPECT_EQ(read<double>(*model, usb, addr(selector::kActualSampleRate)), 48000.0);
  EXPECT_EQ(read<std::uint32_t>(*model, usb, addr(selector::kBufferFrameSize)), 256u);
  EXPECT_EQ(read<std::uint32_t>(*model, usb, addr(selector::kAlive)), 1u);
  EXPECT_EQ(read<std::uint32_t>(*model, usb, addr(selector::kCanBeDefault, scope::kOutput)), 1u);
  EXPECT_EQ(read<std::uint32_t>(*model, usb, addr(selector::kCanBeSystemDefault, scope::kOutput)),
            1u);
  // -1 means that no process holds the device for itself.
  EXPECT_EQ(read<std::int32_t>(*model, usb, addr(selector::kHogMode)), -1);

  // A range is two doubles, the minimum at byte 0 and the maximum at byte 8.
  const cf::Bytes range = readRaw(*model, usb, addr(selector::kBufferFrameSizeRange));
  ASSERT_EQ(range.size(), 16u);
  EXPECT_EQ(at<double>(range, 0), 32.0);
  EXPECT_EQ(at<double>(range, 8), 2048.0);

  const cf::Bytes rates = readRaw(*model, usb, addr(selector::kAvailableNominalSampleRates));
  // Each rate is a range of 16 bytes. The second entry starts at byte 16, and a single fixed rate
  // has equal ends, hence 48000 at both 16 and 24.
  ASSERT_EQ(rates.size(), 3u * 16);
  EXPECT_EQ(at<double>(rates, 16), 48000.0);
  EXPECT_EQ(at<double>(rates, 24), 48000.0);

  // A 4-byte read of an 8-byte number is refused; a larger buffer gets the exact size.
  std::uint32_t size = 4;
  double rate = 0;
  // A number is refused as a whole when the buffer is too short, unlike a list, which is cut to
  // the entries that fit.
  EXPECT_EQ(
      model->getPropertyData(usb, addr(selector::kNominalSampleRate), 0, nullptr, size, &rate),
      status::kBadPropertySize);
  std::uint8_t big[32] = {};
  size = sizeof(big);
  ASSERT_EQ(model->getPropertyData(usb, addr(selector::kNominalSampleRate), 0, nullptr, size, big),
            0);
  // The size goes in as the room available, 32, and comes back as the bytes written, 8.
  EXPECT_EQ(size, 8u);
}

// The list is a header of 8 bytes, the count and its padding, then 16 bytes per buffer: channels,
// byte size and a data pointer. One buffer gives 8 + 16 = 24 bytes.
TEST_F(SimAudioProperty, StreamConfigurationIsABufferListPerScope) {
  const ObjectID usb = dev(kUsb);
  const cf::Bytes out = readRaw(*model, usb, addr(selector::kStreamConfiguration, scope::kOutput));
  ASSERT_EQ(out.size(), 8u + 16);
  EXPECT_EQ(at<std::uint32_t>(out, 0), 1u);  // buffers
  EXPECT_EQ(at<std::uint32_t>(out, 4), 0u);  // padding
  EXPECT_EQ(at<std::uint32_t>(out, 8), 8u);  // channels of the one buffer
  const cf::Bytes in = readRaw(*model, usb, addr(selector::kStreamConfiguration, scope::kInput));
  ASSERT_EQ(in.size(), 24u);
  EXPECT_EQ(at<std::uint32_t>(in, 8), 2u);
  // No input streams: a list of no buffers.
  const cf::Bytes none =
      readRaw(*model, dev(kSpeakers), addr(selector::kStreamConfiguration, scope::kInput));
  // The header is still there when no buffer follows, so a reader can always fetch the count.
  ASSERT_EQ(none.size(), 8u);
  EXPECT_EQ(at<std::uint32_t>(none, 0), 0u);
}

TEST_F(SimAudioProperty, MultipleStreamsGiveOneBufferEach) {
  DeviceDescription description;
  description.uid = "two-streams";
  description.name = "Two Streams";
  // Two streams of different width and terminal, so that a swapped order would show in the checks
  // below.
  description.outputStreams = {{2, terminal::kLine}, {6, terminal::kSpeaker}};
  ASSERT_TRUE(model->declareDevice(description));
  const ObjectID id = dev("two-streams");
  const cf::Bytes out = readRaw(*model, id, addr(selector::kStreamConfiguration, scope::kOutput));
  ASSERT_EQ(out.size(), 8u + 32);
  EXPECT_EQ(at<std::uint32_t>(out, 0), 2u);
  EXPECT_EQ(at<std::uint32_t>(out, 8), 2u);
  // The second buffer starts at 8 + 16 = 24, and its channel count is its first field.
  EXPECT_EQ(at<std::uint32_t>(out, 24), 6u);
  const std::vector<ObjectID> streams =
      readList(*model, id, addr(selector::kStreams, scope::kOutput));
  // Streams come in the order of the description, so index 0 is the line pair and index 1 the six
  // speaker channels.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(read<std::uint32_t>(*model, streams[0], addr(selector::kTerminalType)),
            terminal::kLine);
  EXPECT_EQ(read<std::uint32_t>(*model, streams[1], addr(selector::kTerminalType)),
            terminal::kSpeaker);
  EXPECT_EQ(read<std::uint32_t>(*model, streams[1], addr(selector::kClass)), classid::kStream);
}

TEST_F(SimAudioProperty, SpeakerStreamCarriesTheSpeakerTerminal) {
  const ObjectID spk = dev(kSpeakers);
  const std::vector<ObjectID> streams =
      readList(*model, spk, addr(selector::kStreams, scope::kOutput));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(read<std::uint32_t>(*model, streams[0], addr(selector::kTerminalType)),
            terminal::kSpeaker);
  // A scope without streams still reads as a list, only an empty one.
  EXPECT_EQ(readList(*model, spk, addr(selector::kStreams, scope::kInput)).size(), 0u);
}

// A list read is cut to what fits and still succeeds. With room for 10 bytes, 10 / 4 gives two
// ids, and size comes back as 8.
TEST_F(SimAudioProperty, ListReadIntoAShortBufferReturnsWholeIds) {
  std::uint32_t ids[3] = {};
  std::uint32_t size = 10;  // two and a half ids
  ASSERT_EQ(model->getPropertyData(kSystemObject, addr(selector::kDevices), 0, nullptr, size, ids),
            0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(ids[0], dev(kSpeakers));
  // The array starts zeroed, so a half-written third id would show here.
  EXPECT_EQ(ids[2], 0u);
}

TEST_F(SimAudioProperty, PreferredStereoPairIsTwoChannelsAndSettableWithinTheDevice) {
  const ObjectID usb = dev(kUsb);
  const PropertyAddress a = addr(selector::kPreferredStereoChannels, scope::kOutput);
  const cf::Bytes pair = readRaw(*model, usb, a);
  ASSERT_EQ(pair.size(), 8u);
  EXPECT_EQ(at<std::uint32_t>(pair, 0), 1u);
  EXPECT_EQ(at<std::uint32_t>(pair, 4), 2u);
  // Channel numbers start at 1 and the interface has 8 outputs, so 4 is within the device and 9 is
  // beyond it.
  const std::uint32_t good[2] = {3, 4}, bad[2] = {3, 9};
  EXPECT_EQ(model->setPropertyData(usb, a, 8, good), 0);
  EXPECT_EQ(model->setPropertyData(usb, a, 8, bad), status::kIllegalOperation);
  const cf::Bytes after = readRaw(*model, usb, a);
  // The refused pair leaves the earlier one whole. A write that checked one channel at a time
  // might have changed part of it.
  EXPECT_EQ(at<std::uint32_t>(after, 0), 3u);
  EXPECT_EQ(at<std::uint32_t>(after, 4), 4u);
}

TEST_F(SimAudioProperty, PropertiesLiveOnlyAtTheirOwnAddress) {
  const ObjectID spk = dev(kSpeakers);
  EXPECT_TRUE(model->hasProperty(spk, addr(selector::kName)));
  // The name exists in the global scope only; asking for it in the output scope does not fall back
  // to the global one.
  EXPECT_FALSE(model->hasProperty(spk, addr(selector::kName, scope::kOutput)));
  EXPECT_TRUE(model->hasProperty(spk, addr(selector::kVolumeScalar, scope::kOutput, 2)));
  // The speakers have two channels, so element 2 is the last that exists and 3 is past the end.
  EXPECT_FALSE(model->hasProperty(spk, addr(selector::kVolumeScalar, scope::kOutput, 3)));
  EXPECT_FALSE(model->hasProperty(dev(kDisplay), addr(selector::kMute, scope::kOutput)));
  // An unknown object simply has no property here; the calls below report the same case as an
  // error status.
  EXPECT_FALSE(model->hasProperty(4242, addr(selector::kName)));

  std::uint32_t size = 8;
  double v = 0;
  // The object is checked before the property: kName exists on devices, so only the id can be at
  // fault.
  EXPECT_EQ(model->getPropertyData(4242, addr(selector::kName), 0, nullptr, size, &v),
            status::kBadObject);
  EXPECT_EQ(model->getPropertyData(spk, addr(fourCC("zzzz")), 0, nullptr, size, &v),
            status::kUnknownProperty);
  EXPECT_EQ(model->getPropertyDataSize(spk, addr(fourCC("zzzz")), 0, nullptr, size),
            status::kUnknownProperty);
}

// Compares the settable query with a table on one device, then confirms with a real write that a
// read-only property is refused.
TEST_F(SimAudioProperty, SettableQueryMatchesWhatWritesAccept) {
  struct Case {
    std::uint32_t sel;
    std::uint32_t scope;
    std::uint32_t element;
    bool settable;
  } cases[] = {
      {selector::kVolumeScalar, scope::kOutput, 0, true},
      {selector::kMute, scope::kOutput, 0, true},
      {selector::kNominalSampleRate, scope::kGlobal, 0, true},
      {selector::kBufferFrameSize, scope::kGlobal, 0, true},
      {selector::kName, scope::kGlobal, 0, false},
      {selector::kTransportType, scope::kGlobal, 0, false},
      {selector::kHogMode, scope::kGlobal, 0, false},
  };
  const ObjectID spk = dev(kSpeakers);
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a query that succeeds without filling in
    // the result fails the check.
    bool settable = !c.settable;
    ASSERT_EQ(model->isPropertySettable(spk, addr(c.sel, c.scope, c.element), settable), 0);
    EXPECT_EQ(settable, c.settable) << c.sel;
  }
  // The value has the right width, so the refusal comes from the property being read-only and not
  // from its size.
  EXPECT_EQ(write<std::uint32_t>(*model, spk, addr(selector::kTransportType), 1),
            status::kIllegalOperation);
  bool settable = false;
  EXPECT_EQ(model->isPropertySettable(spk, addr(fourCC("zzzz")), settable),
            status::kUnknownProperty);
}

TEST_F(SimAudioProperty, VolumeAndMuteWritesReadBack) {
  const ObjectID spk = dev(kSpeakers);
  const PropertyAddress main = addr(selector::kVolumeScalar, scope::kOutput, 0);
  const PropertyAddress left = addr(selector::kVolumeScalar, scope::kOutput, 1);
  EXPECT_EQ(read<float>(*model, spk, main), 0.5f);
  ASSERT_EQ(write<float>(*model, spk, main, 0.1f), 0);
  EXPECT_EQ(read<float>(*model, spk, main), 0.1f);
  EXPECT_EQ(read<float>(*model, spk, left), 0.5f);  // channels are separate elements
  // A value out of range is accepted with status 0 and stored as the nearest limit, so 1.7 becomes
  // 1.0.
  ASSERT_EQ(write<float>(*model, spk, left, 1.7f), 0);
  EXPECT_EQ(read<float>(*model, spk, left), 1.0f);  // scalars are clamped to 0..1
  // NaN compares false with both limits, so clamping cannot bring it into range; it is refused
  // instead.
  EXPECT_EQ(write<float>(*model, spk, main, std::nanf("")), status::kIllegalOperation);
  // A double is 8 bytes where the property takes a 4-byte float. The size is checked, not
  // converted.
  EXPECT_EQ(write<double>(*model, spk, main, 0.3), status::kBadPropertySize);

  const PropertyAddress mute = addr(selector::kMute, scope::kOutput);
  EXPECT_EQ(read<std::uint32_t>(*model, spk, mute), 0u);
  ASSERT_EQ(write<std::uint32_t>(*model, spk, mute, 1), 0);
  EXPECT_EQ(read<std::uint32_t>(*model, spk, mute), 1u);
}

TEST_F(SimAudioProperty, SampleRateAndBufferSizeWritesAreChecked) {
  const ObjectID usb = dev(kUsb);
  EXPECT_EQ(write<double>(*model, usb, addr(selector::kNominalSampleRate), 96000.0), 0);
  // The actual rate follows the nominal one at once, without waiting for a cycle.
  EXPECT_EQ(read<double>(*model, usb, addr(selector::kActualSampleRate)), 96000.0);
  // 22050 is not among the rates the device offers, which is a format error; a buffer size out of
  // range is an illegal operation.
  EXPECT_EQ(write<double>(*model, usb, addr(selector::kNominalSampleRate), 22050.0),
            status::kUnsupportedFormat);
  // The allowed range for this device is 32 to 2048 frames, so 4096 is too large while 128 below
  // fits.
  EXPECT_EQ(write<std::uint32_t>(*model, usb, addr(selector::kBufferFrameSize), 4096),
            status::kIllegalOperation);
  EXPECT_EQ(write<std::uint32_t>(*model, usb, addr(selector::kBufferFrameSize), 128), 0);
  EXPECT_EQ(read<std::uint32_t>(*model, usb, addr(selector::kBufferFrameSize)), 128u);
}

TEST_F(SimAudioProperty, VolumeControlObjectsMirrorTheDeviceChannels) {
  // An interface with a level per channel and a control object for each.
  DeviceDescription description;
  description.uid = "eight-channel-levels";
  description.name = "Eight Channel Levels";
  description.transport = transport::kUsb;
  description.outputStreams = {{8, terminal::kLine}};
  // Elements 1 to 8 without 0: every channel has a level, but there is no main one.
  description.volume.elements = {1, 2, 3, 4, 5, 6, 7, 8};
  description.volume.level = 0.7f;
  // The two switches are separate: this one puts the levels on the device itself, the next adds an
  // object for each element.
  description.volume.deviceProperty = true;
  description.volume.controls = true;
  ASSERT_TRUE(model->declareDevice(description));
  const ObjectID usb = dev("eight-channel-levels");
  const std::vector<ObjectID> controls = readList(*model, usb, addr(selector::kControls));
  ASSERT_EQ(controls.size(), 8u);
  // Controls follow the order of the elements, so index 2 stands for channel 3.
  const ObjectID c3 = controls[2];
  EXPECT_EQ(read<std::uint32_t>(*model, c3, addr(selector::kClass)), classid::kVolumeControl);
  EXPECT_EQ(read<std::uint32_t>(*model, c3, addr(selector::kControlScope)), scope::kOutput);
  EXPECT_EQ(read<std::uint32_t>(*model, c3, addr(selector::kControlElement)), 3u);
  EXPECT_EQ(read<float>(*model, c3, addr(selector::kScalarValue)), 0.7f);
  // Starts false, so the check needs the query to really report true.
  bool settable = false;
  ASSERT_EQ(model->isPropertySettable(c3, addr(selector::kScalarValue), settable), 0);
  EXPECT_TRUE(settable);
  // The control and the device's channel are one value.
  ASSERT_EQ(write<float>(*model, c3, addr(selector::kScalarValue), 0.25f), 0);
  EXPECT_EQ(read<float>(*model, usb, addr(selector::kVolumeScalar, scope::kOutput, 3)), 0.25f);
  // Writes the other way round, from the device to the control. Two copies synchronised in one
  // direction only would fail on one of the two pairs.
  ASSERT_EQ(write<float>(*model, usb, addr(selector::kVolumeScalar, scope::kOutput, 3), 0.6f), 0);
  EXPECT_EQ(read<float>(*model, c3, addr(selector::kScalarValue)), 0.6f);
  // No main-element volume on this interface.
  EXPECT_FALSE(model->hasProperty(usb, addr(selector::kVolumeScalar, scope::kOutput, 0)));
}

// The reverse case: the level can be reached through its control object only, and code that looks
// just at the device would find no volume at all.
TEST_F(SimAudioProperty, ControlsWithoutDeviceVolumeProperty) {
  DeviceDescription description;
  description.uid = "controls-only";
  description.name = "Controls Only";
  description.outputStreams = {{2, terminal::kHeadphones}};
  // Element 0 alone is the main level, so there is one control and it reports element 0.
  description.volume.elements = {0};
  description.volume.level = 0.4f;
  description.volume.deviceProperty = false;
  description.volume.controls = true;
  ASSERT_TRUE(model->declareDevice(description));
  const ObjectID id = dev("controls-only");
  // The level exists in the description, yet the device itself must not offer it.
  EXPECT_FALSE(model->hasProperty(id, addr(selector::kVolumeScalar, scope::kOutput, 0)));
  const std::vector<ObjectID> controls = readList(*model, id, addr(selector::kControls));
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(read<float>(*model, controls[0], addr(selector::kScalarValue)), 0.4f);
  EXPECT_EQ(read<std::uint32_t>(*model, controls[0], addr(selector::kControlElement)), 0u);
}

TEST_F(SimAudioProperty, DefaultOutputWritesMoveTheDefaults) {
  const PropertyAddress out = addr(selector::kDefaultOutput);
  const PropertyAddress sys = addr(selector::kDefaultSystemOutput);
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, out), dev(kSpeakers));
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, sys), dev(kSpeakers));
  ASSERT_EQ(write<ObjectID>(*model, kSystemObject, out, dev(kDriverDeviceUid)), 0);
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, out), dev(kDriverDeviceUid));
  // The two defaults are separate values: moving the output leaves the system output where it was.
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, sys), dev(kSpeakers));
  ASSERT_EQ(write<ObjectID>(*model, kSystemObject, sys, dev(kDriverDeviceUid)), 0);
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, sys), dev(kDriverDeviceUid));

  // 0 does not clear the default; it is refused like any id that is no device.
  EXPECT_EQ(write<ObjectID>(*model, kSystemObject, out, 0), status::kBadDevice);
  EXPECT_EQ(write<ObjectID>(*model, kSystemObject, out, 9999), status::kBadDevice);
  // Both refused writes leave the last good choice in place.
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, out), dev(kDriverDeviceUid));
}

TEST_F(SimAudioProperty, DeviceThatCannotBeDefaultIsRefused) {
  DeviceDescription description;
  description.uid = "not-default";
  description.outputStreams = {{2, 0}};
  // Both flags are needed, as each default output is guarded by its own.
  description.canBeDefault = false;
  description.canBeSystemDefault = false;
  ASSERT_TRUE(model->declareDevice(description));
  // The id is a valid device, so the status is an illegal operation and not a bad device as for an
  // unknown id.
  EXPECT_EQ(
      write<ObjectID>(*model, kSystemObject, addr(selector::kDefaultOutput), dev("not-default")),
      status::kIllegalOperation);
  EXPECT_EQ(write<ObjectID>(*model, kSystemObject, addr(selector::kDefaultSystemOutput),
                            dev("not-default")),
            status::kIllegalOperation);
  // The same flag can be read beforehand, so a caller can leave the device out without trying the
  // write.
  EXPECT_EQ(read<std::uint32_t>(*model, dev("not-default"),
                                addr(selector::kCanBeDefault, scope::kOutput)),
            0u);
}

TEST_F(SimAudioProperty, ProcessTranslationTakesThePidAsQualifier) {
  const std::int32_t pid = model->ownPid();
  ObjectID process = 0;
  std::uint32_t size = 4;
  // The pid goes in as the qualifier, 4 bytes, and the object id comes back as the data.
  ASSERT_EQ(model->getPropertyData(kSystemObject, addr(selector::kTranslatePidToProcess), 4, &pid,
                                   size, &process),
            0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(process, model->ownProcess());
  EXPECT_EQ(read<std::int32_t>(*model, process, addr(selector::kProcessPid)), pid);
  const std::int32_t unknown = 999999;
  // An unknown pid is not an error: the call succeeds and answers with kUnknownObject. Callers
  // have to check the id as well as the status.
  ASSERT_EQ(model->getPropertyData(kSystemObject, addr(selector::kTranslatePidToProcess), 4,
                                   &unknown, size, &process),
            0);
  // process still held the caller's own object, so this also shows that the result was
  // overwritten.
  EXPECT_EQ(process, kUnknownObject);
  // Without a qualifier there is no question to answer, so the call fails instead of returning the
  // unknown object.
  EXPECT_EQ(model->getPropertyData(kSystemObject, addr(selector::kTranslatePidToProcess), 0,
                                   nullptr, size, &process),
            status::kIllegalOperation);
}

TEST_F(SimAudioProperty, TapDescriptionIsASettablePropertyListReference) {
  cf::Dictionary d;
  d["name"] = cf::Value::string("probe");
  d["uuid"] = cf::Value::string("4F2A3C1B-0000-4000-8000-000000000001");
  ObjectID tap = 0;
  ASSERT_EQ(model->createProcessTap(cf::Value::dictionary(d), tap), 0);
  ASSERT_NE(tap, 0u);
  // The tap takes its UID from the uuid entry of the description.
  EXPECT_EQ(readString(*model, tap, addr(selector::kUid)), "4F2A3C1B-0000-4000-8000-000000000001");
  auto desc = readRef(*model, tap, addr(selector::kTapDescription));
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->find("name")->asString(), "probe");

  // Changes the local dictionary and wraps it anew; the tap sees the new name only through the
  // write below.
  d["name"] = cf::Value::string("renamed");
  const cf::Value renamed = cf::Value::dictionary(d);
  ASSERT_EQ(writeRef(*model, tap, addr(selector::kTapDescription), renamed), 0);
  EXPECT_EQ(readRef(*model, tap, addr(selector::kTapDescription))->find("name")->asString(),
            "renamed");
  // The reference has the right size, but what it points to is a string. The write checks the type
  // and wants a dictionary.
  EXPECT_EQ(writeRef(*model, tap, addr(selector::kTapDescription), cf::Value::string("x")),
            status::kUnsupportedFormat);
  EXPECT_EQ(model->destroyProcessTap(tap), 0);
  // The id is no longer valid after the first destroy, so the second reports a bad object.
  EXPECT_EQ(model->destroyProcessTap(tap), status::kBadObject);
  // The same wrong type gives another status at creation than at the write above.
  EXPECT_EQ(model->createProcessTap(cf::Value::string("no"), tap), status::kIllegalOperation);
}

TEST_F(SimAudioProperty, AggregateDeviceJoinsTheDeviceListUntilDestroyed) {
  cf::Dictionary sub;
  sub["uid"] = cf::Value::string(kUsb);
  sub["channels-in"] = cf::Value::integer(0);
  // Uses only 2 of the interface's 8 outputs, so the channel count checked below shows whether
  // this entry was honoured.
  sub["channels-out"] = cf::Value::integer(2);
  cf::Dictionary d;
  d["uid"] = cf::Value::string("com.quarrytone.corvale.aggregate.test");
  d["name"] = cf::Value::string("Aggregate");
  d["subdevices"] = cf::Value::array({cf::Value::dictionary(sub)});
  ObjectID agg = 0;
  ASSERT_EQ(model->createAggregateDevice(cf::Value::dictionary(d), agg), 0);
  // A new aggregate goes to the end of the list, leaving the order of the four existing devices
  // alone.
  EXPECT_EQ(readList(*model, kSystemObject, addr(selector::kDevices)).back(), agg);
  EXPECT_EQ(read<std::uint32_t>(*model, agg, addr(selector::kTransportType)),
            transport::kAggregate);
  EXPECT_EQ(read<std::uint32_t>(*model, agg, addr(selector::kClass)), classid::kAggregateDevice);
  auto composition = readRef(*model, agg, addr(selector::kAggregateComposition));
  ASSERT_TRUE(composition);
  EXPECT_EQ(composition->find("name")->asString(), "Aggregate");
  const cf::Bytes out = readRaw(*model, agg, addr(selector::kStreamConfiguration, scope::kOutput));
  // Byte 8 holds the channels of the first buffer: 2 as asked for, not the 8 of the interface.
  EXPECT_EQ(at<std::uint32_t>(out, 8), 2u);
  // The same UID twice is refused.
  ObjectID again = 0;
  EXPECT_EQ(model->createAggregateDevice(cf::Value::dictionary(d), again),
            status::kIllegalOperation);
  // An ordinary device cannot be destroyed this way, even though its id is valid and it is part of
  // the aggregate.
  EXPECT_EQ(model->destroyAggregateDevice(dev(kUsb)), status::kBadDevice);
  ASSERT_EQ(model->destroyAggregateDevice(agg), 0);
  // Back to the four devices from the start. A count of 3 would mean that the interface had gone
  // with the aggregate, and 5 that the refused duplicate had been added.
  EXPECT_EQ(readList(*model, kSystemObject, addr(selector::kDevices)).size(), 4u);
}

}  // namespace
}  // namespace ostrel::simaudio::testing
