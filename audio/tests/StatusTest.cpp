/*
 * Feeds a table of status and text pairs through osStatusString and compares the whole text. A
 * status with a known name gives name and decimal, others the decimal alone, and the quoted four
 * characters follow when all four bytes lie between space and tilde. Each row also supplies its
 * own test name, so two rows with the same status would clash.
 */
#include "audio/Status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ostrel::audio {
namespace {

using simaudio::fourCC;

struct StatusCase {
  OSStatus status;
  const char* text;
};

class OsStatusString : public ::testing::TestWithParam<StatusCase> {};

TEST_P(OsStatusString, RendersNameDecimalAndPrintableCode) {
  EXPECT_EQ(osStatusString(GetParam().status), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, OsStatusString,
    ::testing::Values(
        StatusCase{0, "noErr: 0"},
        StatusCase{int32_t(fourCC("!dat")),
                   "kAudioDeviceUnsupportedFormatError: 560226676 ('!dat')"},
        StatusCase{int32_t(fourCC("!dev")), "kAudioHardwareBadDeviceError: 560227702 ('!dev')"},
        StatusCase{int32_t(fourCC("!obj")), "kAudioHardwareBadObjectError: 560947818 ('!obj')"},
        StatusCase{int32_t(fourCC("!siz")),
                   "kAudioHardwareBadPropertySizeError: 561211770 ('!siz')"},
        StatusCase{int32_t(fourCC("nope")),
                   "kAudioHardwareIllegalOperationError: 1852797029 ('nope')"},
        StatusCase{int32_t(fourCC("what")), "kAudioHardwareUnspecifiedError: 2003329396 ('what')"},
        StatusCase{int32_t(fourCC("who?")),
                   "kAudioHardwareUnknownPropertyError: 2003332927 ('who?')"},
        // Unknown codes: the decimal alone, with the code when printable.
        StatusCase{int32_t(fourCC("stop")), "1937010544 ('stop')"}, StatusCase{-50, "-50"},
        StatusCase{1, "1"}, StatusCase{0x20202020, "538976288 ('    ')"},
        StatusCase{0x7E7E7E7E, "2122219134 ('~~~~')"},
        StatusCase{0x7F414141, "2134982977"},  // DEL is not printable
        StatusCase{0x4142431F, "1094861599"},  // nor is a control byte at the end
        StatusCase{int32_t(0x80414243), "-2143206845"}, StatusCase{INT32_MIN, "-2147483648"}),
    [](const auto& info) {
      // Widening to 64 bits comes before the negation because the positive form of INT32_MIN does
      // not fit in 32 bits. Test names cannot hold a minus sign, so -50 becomes "minus50" and 1
      // becomes "code1".
      const std::int64_t code = info.param.status;
      return (code < 0 ? "minus" : "code") + std::to_string(code < 0 ? -code : code);
    });

}  // namespace
}  // namespace ostrel::audio
