/*
 * Shows an alert as a desktop notification over sd-bus and blocks until it ends. show() opens its
 * own connection to the user bus, subscribes to the service's signals, sends Notify and then
 * drives the connection itself. The steps share one Waiting on show()'s stack: notify() stores the
 * id from the reply, onSignal() compares incoming ids with it and sets ended, and the loop stops
 * on that flag, at the deadline or on a bus error.
 */
#include "platform/desktop/Alert.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

#include "platform/dispatch/Clock.h"

namespace ostrel::desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct Waiting {
  std::uint32_t id = 0;
  bool ended = false;
};

// ActionInvoked (u s) and NotificationClosed (u u) both start with the id.
int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* waiting = static_cast<Waiting*>(userdata);
  const char* member = sd_bus_message_get_member(message);
  if (!member || (std::strcmp(member, "ActionInvoked") != 0 &&
                  std::strcmp(member, "NotificationClosed") != 0)) {
    return 0;
  }
  std::uint32_t id = 0;
  // An id of 0 means that no reply has been read yet, so nothing can match; signals about other
  // notifications carry other ids and are passed over.
  if (sd_bus_message_read_basic(message, 'u', &id) >= 0 && waiting->id != 0 && id == waiting->id) {
    waiting->ended = true;
  }
  return 0;
}

int notify(sd_bus* bus, const std::string& appName, const AlertContent& alert, std::uint32_t& id) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Each step runs only while r is not negative, so the first error is the one returned; the unref
  // calls at the end accept pointers that are still null.
  int r = sd_bus_message_new_method_call(bus, &call, kService, kObject, kInterface, "Notify");
  if (r >= 0) {
    r = sd_bus_message_append(call, "susss", appName.c_str(), 0u, "", alert.header.c_str(),
                              alert.message.c_str());
  }
  // Actions are pairs of key and label, so one button takes an array of 2 strings.
  if (r >= 0) r = sd_bus_message_append(call, "as", 2, "default", alert.button.c_str());
  // Critical urgency keeps the alert up until it is answered or withdrawn.
  if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 1, "urgency", "y", 2);
  if (r >= 0) r = sd_bus_message_append(call, "i", static_cast<std::int32_t>(alert.timeout.count()));
  if (r >= 0) r = sd_bus_call(bus, call, 5000000, &error, &reply);
  if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  return r;
}

class NotificationAlertPresenter final : public AlertPresenter {
 public:
  explicit NotificationAlertPresenter(std::string appName) : appName_(std::move(appName)) {}

  bool show(const AlertContent& alert) override {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    Waiting waiting;
    sd_bus_slot* slot = nullptr;
    bool shown = false;
    // The match is installed before Notify is sent, so that a signal following closely on the
    // reply is not missed.
    if (sd_bus_match_signal(bus, &slot, nullptr, kObject, kInterface, nullptr, onSignal, &waiting) >= 0 &&
        notify(bus, appName_, alert, waiting.id) >= 0) {
      shown = true;
      const auto clock = dispatch::systemClock();
      const std::uint64_t deadline = clock->nowMs() + static_cast<std::uint64_t>(alert.timeout.count());
      while (!waiting.ended) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // A positive result means that work was done and more may be queued, so the queue is
        // drained before waiting.
        if (r > 0) continue;
        const std::uint64_t now = clock->nowMs();
        if (now >= deadline) break;
        // sd_bus_wait takes microseconds: 1500 ms left become 1500000.
        if (sd_bus_wait(bus, (deadline - now) * 1000) < 0) break;
      }
      if (!waiting.ended) {
        sd_bus_call_method(bus, kService, kObject, kInterface, "CloseNotification", nullptr, nullptr,
                           "u", waiting.id);
      }
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return shown;
  }

 private:
  std::string appName_;
};

}  // namespace

std::shared_ptr<AlertPresenter> makeNotificationAlertPresenter(std::string appName) {
  return std::make_shared<NotificationAlertPresenter>(std::move(appName));
}

}  // namespace ostrel::desktop
