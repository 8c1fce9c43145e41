#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/base/Result.h"

namespace ostrel::foundation {
namespace {

// One registration. `runners` lists the threads inside the observer now, so a
// removal can wait for the ones on other threads to leave it.
struct Entry {
  NotificationCenter::Token token = 0;
  std::string name;
  const void* object = nullptr;  // only posts about it, when set
  NotificationCenter::Observer observer;
  std::mutex mutex;
  std::condition_variable left;
  bool active = true;
  std::vector<std::thread::id> runners;

  // Enters the observer on this thread; false once removed.
  bool enter() {
    std::lock_guard guard(mutex);
    if (!active) return false;
    runners.push_back(std::this_thread::get_id());
    return true;
  }
  void leave() {
    std::lock_guard guard(mutex);
    const auto it = std::find(runners.begin(), runners.end(), std::this_thread::get_id());
    if (it != runners.end()) runners.erase(it);
    left.notify_all();
  }
  // Stops further calls and waits until no other thread is inside the observer.
  // A call running on this thread (the observer removing itself) is not waited for.
  void deactivate() {
    std::unique_lock guard(mutex);
    active = false;
    const auto self = std::this_thread::get_id();
    left.wait(guard, [&] {
      return std::all_of(runners.begin(), runners.end(), [&](auto id) { return id == self; });
    });
  }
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

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer, const void* object) {
  try {
    if (!observer) return 0;
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->object = object;
    entry->observer = std::move(observer);
    std::lock_guard guard(impl_->lock);
    entry->token = impl_->next++;
    impl_->entries.push_back(entry);
    return entry->token;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void NotificationCenter::removeObserver(Token token) {
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard guard(impl_->lock);
    auto& entries = impl_->entries;
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const auto& entry) { return entry->token == token; });
    if (it == entries.end()) return;
    removed = *it;
    entries.erase(it);
  }
  // Outside the centre's lock: the running observer may post or remove too.
  removed->deactivate();
}

void NotificationCenter::post(std::string_view name, const cf::Dictionary& userInfo, const void* object) {
  try {
    // Observers run outside the lock on a snapshot, so they may add or remove
    // observers; the active flag skips those removed meanwhile.
    std::vector<std::shared_ptr<Entry>> matching;
    {
      std::lock_guard guard(impl_->lock);
      for (const auto& entry : impl_->entries)
        if ((entry->name.empty() || entry->name == name) && (!entry->object || entry->object == object))
          matching.push_back(entry);
    }
    if (matching.empty()) return;
    Notification notification{std::string(name), userInfo, object};
    for (const auto& entry : matching) {
      if (!entry->enter()) continue;
      try {
        entry->observer(notification);
      } catch (...) {
        // An observer's failure does not keep the others from hearing the post.
        std::fprintf(stderr, "notification observer threw: %s\n", describeCurrentException());
      }
      entry->leave();
    }
  } catch (const std::exception& error) {
    // The lock or a copy for the snapshot failed: the post is dropped.
    std::fprintf(stderr, "notification post failed: %s\n", error.what());
  }
}

}  // namespace ostrel::foundation
