/*
 * Checks that a Result holds either a value or an error message, and that describeCurrentException
 * turns a caught exception into text.
 */
#include "platform/foundation/Result.h"

#include <gtest/gtest.h>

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

TEST(Result, DescribesTheExceptionBeingHandled) {
  std::string what;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    what = describeCurrentException();
  }
  EXPECT_EQ(what, "boom");
  try {
    // An int has no what(), so the fixed text is expected; the call must happen inside the
    // handler, while an exception is current.
    throw 42;
  } catch (...) {
    what = describeCurrentException();
  }
  EXPECT_EQ(what, "unknown exception");
}

}  // namespace
}  // namespace ostrel::foundation
