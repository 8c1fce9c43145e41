/*
 * Checks how Result hands back a value, a bare success or a failure message, and what
 * describeCurrentException reports inside a catch block. Result<void> has a test of its own
 * because it keeps a failure flag, where the value form goes by whether its optional is filled.
 */
#include "platform/base/Result.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace ostrel::foundation {
namespace {

TEST(Result, CarriesAValueOrAMessage) {
  const Result<float> read = 0.5f;
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 0.5f);
  EXPECT_EQ(read.valueOr(1.0f), 0.5f);
  EXPECT_TRUE(read.error().empty());

  const Result<float> failed = Result<float>::failure("timed out");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.valueOr(1.0f), 1.0f);
  EXPECT_EQ(failed.error(), "timed out");
}

// A call with nothing to hand back fails with a reason, even an empty one, and
// a value that cannot be copied moves out.
TEST(Result, CarriesSuccessOrAReasonWithoutAValue) {
  EXPECT_TRUE(Result<void>::success());
  EXPECT_TRUE(Result<void>::success().error().empty());
  const Result<void> failed = Result<void>::failure("no socket");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no socket");
  // Failure rests on the flag, not on the text.
  EXPECT_FALSE(Result<void>::failure(""));

  Result<std::unique_ptr<int>> made = std::make_unique<int>(7);
  ASSERT_TRUE(made);
  // std::move on the Result picks the rvalue operator*, which gives up the pointer itself.
  std::unique_ptr<int> taken = std::move(*made);
  EXPECT_EQ(*taken, 7);
}

TEST(Result, DescribesTheExceptionBeingHandled) {
  std::string what;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    what = describeCurrentException();
  }
  EXPECT_EQ(what, "boom");
  try {
    // An int does not derive from std::exception.
    throw 42;
  } catch (...) {
    what = describeCurrentException();
  }
  EXPECT_EQ(what, "unknown exception");
}

}  // namespace
}  // namespace ostrel::foundation
