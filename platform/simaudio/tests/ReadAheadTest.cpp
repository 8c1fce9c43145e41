// A client's presence check brings the property's size and value in the same
// round trip: a reader's has, size and value calls answer as the single
// requests do, and what was read ahead is never used once something could
// have changed it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/simaudio/Client.h"
#include "platform/simaudio/Model.h"
#include "platform/simaudio/Scenario.h"
#include "platform/simaudio/Server.h"
#include "platform/simaudio/testing/ServerFixture.h"
#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

using namespace std::chrono_literals;

// What a reader sees of one property: check (unless told not to), size, then
// a read of that size.
struct Sighting {
  bool present = false;
  OSStatus sizeStatus = 0;
  std::uint32_t size = 0;
  OSStatus readStatus = 0;
  std::uint32_t readSize = 0;
  cf::Bytes bytes;  // a plain value
  cf::Value value;  // a reference
  bool operator==(const Sighting&) const = default;
};

Sighting look(Hal& hal, ObjectID object, const PropertyAddress& a, bool reference,
              bool checkFirst) {
  Sighting s;
  s.present = !checkFirst || hal.hasProperty(object, a);
  if (!s.present) return s;
  s.sizeStatus = hal.getPropertyDataSize(object, a, 0, nullptr, s.size);
  if (s.sizeStatus != status::kNoError) return s;
  std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(s.size, 1));
  s.readSize = s.size;
  s.readStatus = hal.getPropertyData(object, a, 0, nullptr, s.readSize, buffer.data());
  if (s.readStatus != status::kNoError) return s;
  if (reference && s.readSize == sizeof(void*)) {
    const void* ref = nullptr;
    std::memcpy(&ref, buffer.data(), sizeof ref);
    s.value = cf::Value::adopt(ref);
  } else {
    s.bytes.assign(buffer.begin(), buffer.begin() + s.readSize);
  }
  return s;
}

// The model's calls on one object, without the thread that made them.
std::vector<std::pair<Call::Op, OSStatus>> callsOn(const Model& model, ObjectID object) {
  std::vector<std::pair<Call::Op, OSStatus>> out;
  for (const Call& c : model.calls())
    if (c.object == object) out.emplace_back(c.op, c.status);
  return out;
}

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.socketPath = root.socket();
    std::filesystem::create_directories(std::filesystem::path(options.socketPath).parent_path());
    server = std::make_unique<Server>(model, options);
    ASSERT_TRUE(server->start());
    serving = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    model.release();
    server->stop();
    serving.join();
  }
  // A call gives up only when nothing answers for long: a loaded machine may
  // take the production limit for a connection's first call.
  std::shared_ptr<Hal> client(std::chrono::milliseconds readAhead,
                              std::chrono::milliseconds timeout = 30s) {
    ClientOptions options;
    options.socketPath = root.socket();
    options.bundleId = "com.example.readahead";
    options.readAhead = readAhead;
    options.timeout = timeout;
    return connectToServer(options);
  }

  TempRoot root;
  Model model{defaultScenario(), OwnProcess::None};
  std::unique_ptr<Server> server;
  std::thread serving;
};

TEST_F(ReadAhead, AnswersAndModelCallsEqualTheSingleRequests) {
  const ObjectID usb = model.deviceId(kUsb);
  const ObjectID driver = model.deviceId(kDriverDeviceUid);
  ASSERT_NE(usb, 0u);
  ASSERT_NE(driver, 0u);
  struct Case {
    const char* what;
    ObjectID object;
    PropertyAddress address;
    bool reference;
    std::optional<PropertyFault> fault;
  };
  PropertyFault absent, sizeFails, readFails, sizeLies, shortRead, otherBytes;
  absent.absent = true;
  sizeFails.sizeStatus = status::kUnspecified;
  readFails.readStatus = status::kIllegalOperation;
  sizeLies.reportedSize = 3;
  shortRead.returnedSize = 4;
  otherBytes.value = cf::Value::data({1, 2, 3});
  const Case cases[] = {
      {"a reference", usb, addr(selector::kUid), true, {}},
      {"the driver's data record", driver, addr(selector::kDriverVolumeState), true, {}},
      {"a number", usb, addr(selector::kTransportType), false, {}},
      {"a list", kSystemObject, addr(selector::kDevices), false, {}},
      {"no such property", usb, addr(fourCC("none")), false, {}},
      {"no such object", 9999, addr(selector::kUid), true, {}},
      {"absent", usb, addr(selector::kName), true, absent},
      {"size query fails", usb, addr(selector::kName), true, sizeFails},
      {"read fails", usb, addr(selector::kName), true, readFails},
      {"size lies", usb, addr(selector::kName), true, sizeLies},
      {"short read", usb, addr(selector::kNominalSampleRate), false, shortRead},
      {"other record", driver, addr(selector::kDriverVolumeState), true, otherBytes},
  };
  auto single = client(0ms);
  auto batched = client(60s);
  for (const Case& c : cases) {
    for (bool checkFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (checkFirst ? ", checked first" : ", size first"));
      if (c.fault) model.setFault(c.object, c.address, *c.fault);
      model.clearCalls();
      const Sighting one = look(*single, c.object, c.address, c.reference, checkFirst);
      const auto singleCalls = callsOn(model, c.object);
      model.clearCalls();
      const Sighting both = look(*batched, c.object, c.address, c.reference, checkFirst);
      EXPECT_EQ(both, one);
      EXPECT_EQ(callsOn(model, c.object), singleCalls);
      model.clearFaults();
    }
  }
}

TEST_F(ReadAhead, SizeAndValueNeedNoFurtherRoundTrip) {
  auto hal = client(60s);
  const ObjectID usb = model.deviceId(kUsb);
  ASSERT_TRUE(hal->hasProperty(usb, addr(selector::kUid)));
  model.hang();  // a request now would find no answer
  std::uint32_t size = 0;
  EXPECT_EQ(hal->getPropertyDataSize(usb, addr(selector::kUid), 0, nullptr, size),
            status::kNoError);
  EXPECT_EQ(size, sizeof(void*));
  EXPECT_EQ(readString(*hal, usb, addr(selector::kUid)), kUsb);
  model.release();
  // Each answer is taken once: the next query goes to the server.
  model.clearCalls();
  EXPECT_EQ(hal->getPropertyDataSize(usb, addr(selector::kUid), 0, nullptr, size),
            status::kNoError);
  const auto asked = callsOn(model, usb);
  ASSERT_FALSE(asked.empty()) << "the kept size was used twice";
  EXPECT_EQ(asked.front(), std::make_pair(Call::Op::GetSize, status::kNoError));

  // A size query brings the value along too.
  auto again = client(60s);
  ASSERT_EQ(again->getPropertyDataSize(usb, addr(selector::kName), 0, nullptr, size),
            status::kNoError);
  model.hang();
  EXPECT_FALSE(readString(*again, usb, addr(selector::kName)).empty());
  model.release();
}

// Kept answers are put aside by whatever could change them.
TEST_F(ReadAhead, NothingKeptOutlivesAChange) {
  auto hal = client(60s);
  const ObjectID usb = model.deviceId(kUsb);
  const ObjectID speakers = model.deviceId(kSpeakers);
  const PropertyAddress output = addr(selector::kDefaultOutput);
  // Written before listening, so every change heard below is one the test made.
  ASSERT_EQ(write<ObjectID>(*hal, kSystemObject, output, speakers), 0);
  Recorder heard;
  ASSERT_EQ(hal->addPropertyListener(kSystemObject, output, &Recorder::proc, &heard), 0);

  // Another application's change, heard: the read goes to the server.
  ASSERT_TRUE(hal->hasProperty(kSystemObject, output));
  ASSERT_EQ(model.setAsOther(kSystemObject, output, sizeof usb, &usb), 0);
  ASSERT_TRUE(heard.waitFor(kSystemObject, selector::kDefaultOutput));
  EXPECT_EQ(read<ObjectID>(*hal, kSystemObject, output), usb);

  // A change through the same client from another thread.
  ASSERT_TRUE(hal->hasProperty(kSystemObject, output));
  heard.clear();
  std::thread([&] { EXPECT_EQ(write<ObjectID>(*hal, kSystemObject, output, speakers), 0); }).join();
  EXPECT_EQ(read<ObjectID>(*hal, kSystemObject, output), speakers);
  // Its notice may come after the reply; once heard, nothing changes below.
  ASSERT_TRUE(heard.waitFor(kSystemObject, selector::kDefaultOutput));

  // Another call of the same thread in between.
  ASSERT_TRUE(hal->hasProperty(kSystemObject, output));
  ASSERT_TRUE(hal->hasProperty(usb, addr(selector::kUid)));
  model.clearCalls();
  EXPECT_EQ(read<ObjectID>(*hal, kSystemObject, output), speakers);
  EXPECT_EQ(callsOn(model, kSystemObject).size(), 1u) << "read from the server";

  // Another thread's read does not take this thread's answer.
  ASSERT_TRUE(hal->hasProperty(kSystemObject, output));
  model.clearCalls();
  std::thread([&] { EXPECT_EQ(read<ObjectID>(*hal, kSystemObject, output), speakers); }).join();
  EXPECT_EQ(callsOn(model, kSystemObject).size(), 1u);
  model.clearCalls();
  EXPECT_EQ(read<ObjectID>(*hal, kSystemObject, output), speakers);
  EXPECT_TRUE(callsOn(model, kSystemObject).empty()) << "the kept answer";
  ASSERT_EQ(hal->removePropertyListener(kSystemObject, output, &Recorder::proc, &heard), 0);
}

// Properties named ahead come in one request and answer each call as the
// single requests do, whatever each property holds or lacks.
TEST_F(ReadAhead, NamedPropertiesAnswerAsSingleRequestsWithoutAnotherRoundTrip) {
  const ObjectID usb = model.deviceId(kUsb);
  ASSERT_NE(usb, 0u);
  PropertyFault readFails, sizeFails;
  readFails.readStatus = status::kIllegalOperation;
  sizeFails.sizeStatus = status::kUnspecified;
  model.setFault(usb, addr(selector::kName), readFails);
  model.setFault(usb, addr(selector::kModel), sizeFails);
  struct Named {
    ObjectID object;
    std::vector<std::pair<PropertyAddress, bool>> reads;  // address, read as a reference
  };
  const Named named[] = {
      {usb,
       {{addr(selector::kUid), true},
        {addr(selector::kName), true},
        {addr(fourCC("none")), false},
        {addr(selector::kModel), true},
        {addr(selector::kTransportType), false},
        {addr(selector::kUid), true}}},
      {9999, {{addr(selector::kUid), true}, {addr(selector::kName), true}}},  // no such object
  };
  auto single = client(0ms);
  auto batched = client(60s, 5s);  // a read that went to the hung server fails in 5 s
  for (const Named& n : named) {
    SCOPED_TRACE(n.object);
    std::vector<Sighting> expected;
    std::vector<PropertyAddress> addresses;
    for (const auto& [a, reference] : n.reads) {
      expected.push_back(look(*single, n.object, a, reference, true));
      addresses.push_back(a);
    }
    batched->willRead(n.object, addresses);
    model.hang();  // a request now would find no answer
    for (std::size_t i = 0; i < n.reads.size(); ++i)
      EXPECT_EQ(look(*batched, n.object, n.reads[i].first, n.reads[i].second, true), expected[i])
          << i;
    model.release();
  }
}

// Properties of several objects named together come in one request; each
// call answers as its single request does, read whole or straight away.
TEST_F(ReadAhead, PropertiesOfSeveralObjectsNamedTogetherAnswerAsSingleRequests) {
  const ObjectID usb = model.deviceId(kUsb);
  const ObjectID driver = model.deviceId(kDriverDeviceUid);
  ASSERT_NE(usb, 0u);
  ASSERT_NE(driver, 0u);
  PropertyFault readFails;
  readFails.readStatus = status::kIllegalOperation;
  model.setFault(usb, addr(selector::kName), readFails);
  struct Named {
    PropertyRead read;
    bool reference;
  };
  const Named named[] = {
      {{usb, addr(selector::kUid)}, true},
      {{kSystemObject, addr(selector::kDevices)}, false},
      {{driver, addr(selector::kDriverVolumeState)}, true},
      {{9999, addr(selector::kUid)}, true},  // no such object
      {{usb, addr(selector::kName)}, true},
      {{kSystemObject, addr(fourCC("none"))}, false},
  };
  auto single = client(0ms);
  auto batched = client(60s, 5s);  // a read that went to the hung server fails in 5 s
  std::vector<Sighting> expected;
  std::vector<PropertyRead> reads;
  for (const Named& n : named) {
    expected.push_back(look(*single, n.read.object, n.read.address, n.reference, true));
    reads.push_back(n.read);
  }
  batched->willReadEach(reads);
  model.hang();  // a request now would find no answer
  for (std::size_t i = 0; i < std::size(named); ++i)
    EXPECT_EQ(look(*batched, named[i].read.object, named[i].read.address, named[i].reference, true),
              expected[i])
        << i;
  model.release();

  // A word read without asking its size first, as a process's flags are.
  const PropertyRead words[] = {{usb, addr(selector::kTransportType)},
                                {kSystemObject, addr(selector::kDefaultOutput)}};
  std::uint32_t transport = 0, output = 0, size = 4;
  ASSERT_EQ(single->getPropertyData(usb, words[0].address, 0, nullptr, size, &transport), 0);
  ASSERT_EQ(single->getPropertyData(kSystemObject, words[1].address, 0, nullptr, size, &output), 0);
  batched->willReadEach(words);
  model.hang();
  std::uint32_t got = 0;
  size = 4;
  EXPECT_EQ(batched->getPropertyData(usb, words[0].address, 0, nullptr, size, &got), 0);
  EXPECT_EQ(got, transport);
  EXPECT_EQ(batched->getPropertyData(kSystemObject, words[1].address, 0, nullptr, size, &got), 0);
  EXPECT_EQ(got, output);
  model.release();
}

// What was named ahead stands only for reads in that order with nothing
// heard in between; otherwise the server answers.
TEST_F(ReadAhead, NamedPropertiesGiveWayToOtherOrderAndToChanges) {
  auto hal = client(60s);
  const ObjectID usb = model.deviceId(kUsb);
  const ObjectID speakers = model.deviceId(kSpeakers);
  const PropertyAddress output = addr(selector::kDefaultOutput);
  const PropertyAddress devices = addr(selector::kDevices);
  const PropertyAddress both[] = {output, devices};
  ASSERT_EQ(write<ObjectID>(*hal, kSystemObject, output, speakers), 0);

  // Out of order: each read asks the server.
  hal->willRead(kSystemObject, both);
  model.clearCalls();
  EXPECT_TRUE(look(*hal, kSystemObject, devices, false, true).present);
  EXPECT_FALSE(callsOn(model, kSystemObject).empty()) << "read from the server";
  model.clearCalls();
  EXPECT_EQ(look(*hal, kSystemObject, output, false, true).bytes.size(), sizeof(ObjectID));
  EXPECT_FALSE(callsOn(model, kSystemObject).empty()) << "read from the server";

  // A listener hears another application's change: the kept value is not used.
  Recorder heard;
  ASSERT_EQ(hal->addPropertyListener(kSystemObject, output, &Recorder::proc, &heard), 0);
  hal->willRead(kSystemObject, both);
  ASSERT_EQ(model.setAsOther(kSystemObject, output, sizeof usb, &usb), 0);
  ASSERT_TRUE(heard.waitFor(kSystemObject, selector::kDefaultOutput));
  const Sighting changed = look(*hal, kSystemObject, output, false, true);
  ASSERT_EQ(changed.bytes.size(), sizeof(ObjectID));
  EXPECT_EQ(at<ObjectID>(changed.bytes, 0), usb);

  // A change made through the same client from another thread.
  hal->willRead(kSystemObject, both);
  std::thread([&] { EXPECT_EQ(write<ObjectID>(*hal, kSystemObject, output, speakers), 0); }).join();
  const Sighting written = look(*hal, kSystemObject, output, false, true);
  ASSERT_EQ(written.bytes.size(), sizeof(ObjectID));
  EXPECT_EQ(at<ObjectID>(written.bytes, 0), speakers);
  ASSERT_EQ(hal->removePropertyListener(kSystemObject, output, &Recorder::proc, &heard), 0);
}

// A request for named properties that gets no answer fails the first read
// as its own request would have, without waiting again; later reads ask anew.
TEST_F(ReadAhead, NamedPropertiesWithoutAnAnswerFailTheFirstReadOnce) {
  auto hal = client(60s, 1s);
  const ObjectID usb = model.deviceId(kUsb);
  const PropertyAddress both[] = {addr(selector::kUid), addr(selector::kName)};
  model.hang();
  hal->willRead(usb, both);
  model.release();
  EXPECT_FALSE(hal->hasProperty(usb, addr(selector::kUid)));
  EXPECT_EQ(readString(*hal, usb, addr(selector::kName)), "Studio 8");
  EXPECT_EQ(readString(*hal, usb, addr(selector::kUid)), kUsb);

  // The same for a size asked first.
  model.hang();
  hal->willRead(usb, both);
  model.release();
  std::uint32_t size = 0;
  EXPECT_EQ(hal->getPropertyDataSize(usb, addr(selector::kUid), 0, nullptr, size),
            status::kNotRunning);
  EXPECT_EQ(hal->getPropertyDataSize(usb, addr(selector::kUid), 0, nullptr, size),
            status::kNoError);
}

// A job that names what an earlier job of the same thread named after its own
// reads gets those answers without asking again; any other list asks anew.
TEST_F(ReadAhead, NamingAgainWhatCameAlongAsksNothing) {
  const ObjectID usb = model.deviceId(kUsb);
  const PropertyAddress uid = addr(selector::kUid), name = addr(selector::kName),
                        modelName = addr(selector::kModel);
  const PropertyAddress first[] = {uid, name, uid, modelName};
  struct Case {
    const char* what;
    std::vector<PropertyAddress> second;
    bool asks;
  };
  const Case cases[] = {
      {"the rest, in order", {uid, modelName}, false},
      {"the rest's start", {uid}, false},
      {"the rest, out of order", {modelName, uid}, true},
      {"more than the rest", {uid, modelName, name}, true},
      {"what was read already", {name, uid}, true},
  };
  auto single = client(0ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hal = client(60s);
    hal->willRead(usb, first);
    ASSERT_EQ(look(*hal, usb, uid, true, true), look(*single, usb, uid, true, true));
    ASSERT_EQ(look(*hal, usb, name, true, true), look(*single, usb, name, true, true));
    // Whether the server was asked shows in its calls on the device, not in a
    // time limit that a loaded machine could also run out.
    const std::size_t before = callsOn(model, usb).size();
    hal->willRead(usb, c.second);
    const Sighting seen = look(*hal, usb, c.second.front(), true, true);
    const bool asked = callsOn(model, usb).size() > before;
    EXPECT_EQ(asked, c.asks);
    EXPECT_EQ(seen, look(*single, usb, c.second.front(), true, true));
  }
}

}  // namespace
}  // namespace ostrel::simaudio::testing
