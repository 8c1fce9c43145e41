// The model's property listeners: registration, and the notification thread that
// delivers the changes each commit collected.
#include "platform/simaudio/internal/World.h"

namespace ostrel::simaudio {

// Renders the world and queues the batches of changes for the listeners.
void Model::World::commit() {
  // Order matters: render() collects the changes through put(), and flush() turns them into
  // deliveries. The I/O thread is woken because the set of active devices may have changed. The
  // caller holds the lock.
  render();
  flush();
  ioCv.notify_all();
}

void Model::World::flush() {
  if (changes.empty()) return;
  std::vector<std::pair<ObjectID, PropertyAddress>> batch;
  // The swap leaves the collected changes empty, so the next commit does not report them again.
  batch.swap(changes);
  enqueue(batch);
}

void Model::World::enqueue(const std::vector<std::pair<ObjectID, PropertyAddress>>& batch) {
  // One call per (object, listener procedure, client), with every matching address.
  std::vector<Delivery> out;
  // If one procedure and client listen to two addresses of an object and both change in a batch,
  // they get one call with two addresses, not two calls.
  for (const Listener& l : listeners) {
    for (const auto& [obj, addr] : batch) {
      if (obj != l.object || !matches(l.address, addr)) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const Delivery& d) {
        return d.object == obj && d.proc == l.proc && d.client == l.client && d.owner == l.owner;
      });
      if (it == out.end()) {
        out.push_back(Delivery{obj, l.proc, l.client, l.owner, {}});
        it = std::prev(out.end());
      }
      // Several registrations of the same procedure can match one address, and a batch can hold it
      // twice; it is still listed once.
      if (std::find(it->addresses.begin(), it->addresses.end(), addr) == it->addresses.end())
        it->addresses.push_back(addr);
    }
  }
  if (out.empty()) return;
  for (Delivery& d : out) queue.push_back(std::move(d));
  notifyCv.notify_all();
}

void Model::World::notificationLoop() {
  std::unique_lock lk(mu);
  while (true) {
    notifyCv.wait(lk, [&] { return stopping || !queue.empty(); });
    // Stopping wins over queued work: deliveries still in the queue are not made.
    if (stopping) return;
    Delivery d = std::move(queue.front());
    queue.pop_front();
    // A listener removed after the batch was queued hears nothing more.
    std::vector<PropertyAddress> addrs;
    for (const PropertyAddress& a : d.addresses)
      for (const Listener& l : listeners)
        if (l.object == d.object && l.proc == d.proc && l.client == d.client &&
            l.owner == d.owner && matches(l.address, a)) {
          addrs.push_back(a);
          break;
        }
    if (addrs.empty()) {
      // This delivery left the queue without a call, so threads waiting on the condition are woken
      // here as well.
      notifyCv.notify_all();
      continue;
    }
    // These fields name the call in progress, so removeListener() can wait for it to end. They are
    // set and cleared under the lock.
    delivering = true;
    deliveringProc = d.proc;
    deliveringClient = d.client;
    deliveringOwner = d.owner;
    // The lock is released so the listener may read, write or remove listeners itself; the mutex
    // is not recursive. The delivery and its addresses are locals that no other thread can change.
    lk.unlock();
    d.proc(d.object, std::uint32_t(addrs.size()), addrs.data(), d.client);
    lk.lock();
    delivering = false;
    deliveringProc = nullptr;
    deliveringClient = nullptr;
    deliveringOwner = 0;
    notifyCv.notify_all();
  }
}

OSStatus Model::World::addListener(Caller caller, ObjectID object, const PropertyAddress& address,
                                   PropertyListenerProc proc, void* client) {
  std::lock_guard lk(mu);
  OSStatus st = status::kNoError;
  if (!proc)
    st = status::kIllegalOperation;
  else if (!this->object(object))
    st = status::kBadObject;
  else {
    // Adding the same registration twice succeeds but keeps one entry, so a single removal ends
    // it.
    const bool known = std::any_of(listeners.begin(), listeners.end(), [&](const Listener& l) {
      return l.object == object && l.address == address && l.proc == proc && l.client == client &&
             l.owner == caller.owner;
    });
    if (!known) listeners.push_back(Listener{object, address, proc, client, caller.owner});
  }
  logCall(Call::Op::AddListener, object, address, st);
  return st;
}

OSStatus Model::World::removeListener(Caller caller, ObjectID object,
                                      const PropertyAddress& address, PropertyListenerProc proc,
                                      void* client) {
  std::unique_lock lk(mu);
  OSStatus st = status::kNoError;
  if (!this->object(object)) {
    st = status::kBadObject;
  } else {
    auto it = std::find_if(listeners.begin(), listeners.end(), [&](const Listener& l) {
      return l.object == object && l.address == address && l.proc == proc && l.client == client &&
             l.owner == caller.owner;
    });
    if (it == listeners.end()) {
      // A registration that does not exist is an error here, unlike a repeated add.
      st = status::kUnknownProperty;
    } else {
      listeners.erase(it);
      // Once removal returns, the listener is not running and will not be called again.
      if (std::this_thread::get_id() != notifier.get_id())
        notifyCv.wait(lk, [&] {
          // Object and address are not compared, so this also waits for a call that the same
          // procedure and client got through another registration. On the notifier thread the wait
          // is skipped, because a listener removing itself would wait for its own return.
          return !(delivering && deliveringProc == proc && deliveringClient == client &&
                   deliveringOwner == caller.owner);
        });
    }
  }
  logCall(Call::Op::RemoveListener, object, address, st);
  return st;
}

}  // namespace ostrel::simaudio
