/*
 * Checks when readBoundedList turns a property into a vector of 32-bit ids and when it refuses.
 * The parameterized tests script the size query and the read on a fresh FakePort, make one call,
 * and compare the result and the vector. Two suites vary sizes and faults under fixed flags; the
 * third runs the predefined lists, each with its own rules for empty and shrunken answers. A plain
 * test pins the addresses of those lists.
 */
#include "audio/HalList.h"

#include <gtest/gtest.h>

#include <numeric>

#include "audio/tests/FakePort.h"

namespace ostrel::audio {
namespace {

using testing::FakePort;
using testing::u32Bytes;

constexpr ObjectID kObject = 7;
const PropertyAddress kAddress{simaudio::selector::kDevices, simaudio::scope::kGlobal, 0};

// Starts at 100 so that a real result can't be mistaken for the {1, 2, 3} put in the vector
// beforehand.
std::vector<std::uint32_t> idsCounting(std::size_t n) {
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 100u);
  return ids;
}

struct SizeCase {
  const char* name;
  std::uint32_t reported;  // bytes the size query reports (the value holds as many)
  bool ok;
};

class ListSizeLimit : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ListSizeLimit, RefusesSizesBeyondTheLimitOrNotWholeIds) {
  const SizeCase& c = GetParam();
  FakePort port;
  auto& p = port.at(kObject, kAddress);
  // Rounds up to whole ids, then cuts to the exact byte count: 10 bytes make 3 ids, 12 bytes,
  // resized to 10. With no override set, the size query then reports exactly c.reported.
  p.bytes = u32Bytes(idsCounting((c.reported + 3) / 4));
  p.bytes.resize(c.reported);
  std::vector<std::uint32_t> ids{1, 2, 3};
  EXPECT_EQ(readBoundedList(port, kObject, kAddress, ids, true, true), c.ok);
  if (c.ok) {
    EXPECT_EQ(ids, idsCounting(c.reported / 4));
  } else {
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(port.reads, 0);  // refused before reading
  }
}

// The largest accepted list is 4096 ids of 4 bytes, 16384 bytes. 16385 and 16387 also give 4096
// when divided by 4 and truncated, so a limit on that count alone would let them pass.
INSTANTIATE_TEST_SUITE_P(Sizes, ListSizeLimit,
                         ::testing::Values(SizeCase{"exactly4096Ids", 16384, true},
                                           SizeCase{"oneIdTooMany", 16388, false},
                                           SizeCase{"atTheLimitValueNotWhole", 16387, false},
                                           SizeCase{"justAboveWholeIds", 16385, false},
                                           SizeCase{"smallNotWhole", 10, false},
                                           SizeCase{"oneId", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each caller's rules: what an empty list and a list that shrank between the
// size query and the read give.
struct CallerCase {
  const char* name;
  ListRead list;
  bool emptyOk;
  bool shrunkOk;
};

class ListCallers : public ::testing::TestWithParam<CallerCase> {};

TEST_P(ListCallers, EmptyListFollowsTheCallersRule) {
  const CallerCase& c = GetParam();
  FakePort port;
  port.at(kObject, c.list.address).bytes = {};
  std::vector<std::uint32_t> ids{9};
  EXPECT_EQ(readBoundedList(port, kObject, c.list, ids), c.emptyOk);
  if (c.emptyOk) {
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(port.reads, 0);  // an empty list needs no read
  }
}

TEST_P(ListCallers, ReadThatReturnsNothingFollowsTheCallersRule) {
  const CallerCase& c = GetParam();
  FakePort port;
  auto& p = port.at(kObject, c.list.address);
  p.bytes = u32Bytes({1, 2});
  // The size query still reports 8 bytes; only the read's answer is 0, so unlike the empty list
  // this can't be known before reading.
  p.returnedSize = 0;
  std::vector<std::uint32_t> ids{9};
  // Returning nothing is a shrunk list too, so exact-size callers refuse it as well.
  const bool ok = c.list.allowEmpty && !c.list.requireExactSize;
  EXPECT_EQ(readBoundedList(port, kObject, c.list, ids), ok);
  if (ok) {
    EXPECT_TRUE(ids.empty());
  }
}

TEST_P(ListCallers, ShrunkListFollowsTheCallersRule) {
  const CallerCase& c = GetParam();
  FakePort port;
  auto& p = port.at(kObject, c.list.address);
  p.bytes = u32Bytes({11, 12, 13});
  // 12 bytes are announced and 8 returned, so a caller that accepts this must get two ids, without
  // a leftover third.
  p.returnedSize = 8;
  std::vector<std::uint32_t> ids;
  EXPECT_EQ(readBoundedList(port, kObject, c.list, ids), c.shrunkOk);
  if (c.shrunkOk) {
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{11, 12}));
  }
}

TEST_P(ListCallers, WholeListIsRead) {
  const CallerCase& c = GetParam();
  FakePort port;
  port.at(kObject, c.list.address).bytes = u32Bytes({5, 6, 7});
  std::vector<std::uint32_t> ids{1};
  EXPECT_TRUE(readBoundedList(port, kObject, c.list, ids));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{5, 6, 7}));
}

// Of these lists only the system devices are refused when they shrink, and only a device's streams
// and controls are refused when empty.
INSTANTIATE_TEST_SUITE_P(
    Callers, ListCallers,
    ::testing::Values(CallerCase{"systemDevices", lists::kSystemDevices, true, false},
                      CallerCase{"deviceOutputStreams", lists::kDeviceOutputStreams, false, true},
                      CallerCase{"deviceControls", lists::kDeviceControls, false, true},
                      CallerCase{"systemProcesses", lists::kSystemProcesses, true, true},
                      CallerCase{"processOutputDevices", lists::kProcessOutputDevices, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Spelled out as four-character codes instead of the selector constants, so a wrong constant can't
// agree with itself.
TEST(ListCallerAddresses, NameTheListsTheyRead) {
  using simaudio::fourCC;
  EXPECT_EQ(lists::kSystemDevices.address,
            (PropertyAddress{fourCC("dev#"), fourCC("glob"), 0}));
  EXPECT_EQ(lists::kDeviceOutputStreams.address,
            (PropertyAddress{fourCC("stm#"), fourCC("outp"), 0}));
  EXPECT_EQ(lists::kDeviceControls.address,
            (PropertyAddress{fourCC("ctrl"), fourCC("glob"), 0}));
  EXPECT_EQ(lists::kSystemProcesses.address,
            (PropertyAddress{fourCC("prs#"), fourCC("glob"), 0}));
  EXPECT_EQ(lists::kProcessOutputDevices.address,
            (PropertyAddress{fourCC("pdv#"), fourCC("outp"), 0}));
}

struct ReadFaultCase {
  const char* name;
  OSStatus sizeStatus;
  OSStatus readStatus;
  std::optional<std::uint32_t> returnedSize;
};

class ListReadFaults : public ::testing::TestWithParam<ReadFaultCase> {};

TEST_P(ListReadFaults, FailAndLeaveTheVectorAsItWas) {
  const ReadFaultCase& c = GetParam();
  FakePort port;
  auto& p = port.at(kObject, kAddress);
  p.bytes = u32Bytes({1, 2, 3});
  p.sizeStatus = c.sizeStatus;
  p.readStatus = c.readStatus;
  p.returnedSize = c.returnedSize;
  // The 42 must survive faults found after the read as well, so a caller keeps its previous list
  // when the call fails.
  std::vector<std::uint32_t> ids{42};
  EXPECT_FALSE(readBoundedList(port, kObject, kAddress, ids, true, false));
  EXPECT_EQ(ids, std::vector<std::uint32_t>{42});
}

// Three ids make 12 reported bytes. 16 is more than that and 6 is one and a half ids, so both are
// refused although both statuses are 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, ListReadFaults,
    ::testing::Values(ReadFaultCase{"sizeQueryFails", simaudio::status::kBadObject, 0,
                                    std::nullopt},
                      ReadFaultCase{"readFails", 0, simaudio::status::kUnspecified, std::nullopt},
                      ReadFaultCase{"returnsMoreThanReported", 0, 0, 16},
                      ReadFaultCase{"returnsPartOfAnId", 0, 0, 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::audio
