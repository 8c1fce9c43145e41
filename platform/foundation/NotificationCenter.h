// Notification centre: observers register for a name and are called on the
// posting thread, in the order they registered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cf/Value.h"

namespace ostrel::foundation {

struct Notification {
  std::string name;
  cf::Dictionary userInfo;
  // The poster's subject, by identity only (never dereferenced here); null for none.
  const void* object = nullptr;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = std::uint64_t;  // 0 is never a valid token

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process's default centre.
  static NotificationCenter& defaultCenter();

  // Calls observer for every post of name (an empty name observes every post);
  // with an object, only for posts about that object.
  Token addObserver(std::string name, Observer observer, const void* object = nullptr);
  // After this returns the observer is not called again and no other thread is
  // inside it: a post running on another thread is waited for. A call running on
  // this thread (an observer removing itself or others) goes on to its end.
  void removeObserver(Token token);

  void post(std::string_view name, const cf::Dictionary& userInfo = {}, const void* object = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::foundation
