#include "platform/foundation/NotificationCenter.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace ostrel::foundation {
namespace {

struct Entry {
  NotificationCenter::Token token = 0;
  std::string name;
  NotificationCenter::Observer observer;
  std::atomic<bool> active{true};
};

}  // namespace

struct NotificationCenter::Impl {
  std::mutex lock;
  Token next = 1;
  std::vector<std::shared_ptr<Entry>> entries;
};

NotificationCenter::NotificationCenter() : impl_(std::make_unique<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();  // lives to process exit
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
  try {
    if (!observer) return 0;
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->observer = std::move(observer);
    std::lock_guard guard(impl_->lock);
    entry->token = impl_->next++;
    impl_->entries.push_back(entry);
    return entry->token;
  } catch (...) {
    return 0;
  }
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard guard(impl_->lock);
  auto& entries = impl_->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if ((*it)->token == token) {
      (*it)->active = false;
      entries.erase(it);
      return;
    }
  }
}

void NotificationCenter::post(std::string_view name, const cf::Dictionary& userInfo) {
  try {
    // Observers run outside the lock on a snapshot, so they may add or remove
    // observers; the active flag skips those removed meanwhile.
    std::vector<std::shared_ptr<Entry>> matching;
    {
      std::lock_guard guard(impl_->lock);
      for (const auto& entry : impl_->entries)
        if (entry->name.empty() || entry->name == name) matching.push_back(entry);
    }
    if (matching.empty()) return;
    Notification notification{std::string(name), userInfo};
    for (const auto& entry : matching) {
      if (!entry->active) continue;
      try {
        entry->observer(notification);
      } catch (...) {
        // An observer's failure does not keep the others from hearing the post.
      }
    }
  } catch (...) {
  }
}

}  // namespace ostrel::foundation
