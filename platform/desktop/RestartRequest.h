// Asks the system to restart: logind's Reboot with interactive authorisation.
#pragma once

#include <memory>

namespace ostrel::desktop {

class RestartRequest {
 public:
  virtual ~RestartRequest() = default;
  // 0 when the request was sent, else a negative errno value.
  virtual int request() = 0;
};

// The production request over the system bus.
std::shared_ptr<RestartRequest> makeRestartRequest();

// Counts calls and answers result; for tests.
class FakeRestartRequest final : public RestartRequest {
 public:
  int result = 0;
  int calls = 0;
  int request() override {
    ++calls;
    return result;
  }
};

}  // namespace ostrel::desktop
