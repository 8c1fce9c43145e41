// The notification alert without a session bus: nothing shown, no wait.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/desktop/Alert.h"

namespace ostrel::desktop {
namespace {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NotificationAlert, FailsAtOnceWithoutASessionBus) {
  ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvale-bus");
  ScopedVariable runtime("XDG_RUNTIME_DIR", "/nonexistent");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(makeNotificationAlertPresenter("Corvale")->show({"Header", "Message", "OK"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace ostrel::desktop
