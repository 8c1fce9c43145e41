#include "platform/desktop/RestartRequest.h"

#include <systemd/sd-bus.h>

namespace ostrel::desktop {
namespace {

class LogindRestartRequest final : public RestartRequest {
 public:
  int request() override {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return r;
    sd_bus_set_allow_interactive_authorization(bus, 1);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Reboot", &error, &reply, "b", 1);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return r < 0 ? r : 0;
  }
};

}  // namespace

std::shared_ptr<RestartRequest> makeRestartRequest() {
  return std::make_shared<LogindRestartRequest>();
}

}  // namespace ostrel::desktop
