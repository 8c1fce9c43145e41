/*
 * Keeps one stream of zeros running on a device and looks for other processes playing there. start
 * and stop wrap startJob and stopJob with shared pointers to the port, the slot and a result cell,
 * run them on the audio job queue and wait up to a time-out. The slot's mutex guards the record
 * and is not held across hardware calls, so a job takes a stream out, works on it unlocked and
 * records it again if it could not be removed. The look for other players only reads properties;
 * scanProcesses does the work for both of its forms.
 */
#include "audio/KeepAlive.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "audio/HalList.h"
#include "audio/Properties.h"

namespace ostrel::audio {

namespace {

namespace status = simaudio::status;
namespace sel = simaudio::selector;
namespace scope = simaudio::scope;

using StatusCell = std::atomic<OSStatus>;

// Puts a stream whose stop failed back, unless another one was recorded meanwhile.
void putBack(KeepAlive::Slot& slot, ObjectID device, IOProcID proc) {
  std::lock_guard lock(slot.mutex);
  // The lock was free during the hardware calls, so the slot may have been filled since.
  // Overwriting it would lose the only record of that other stream.
  if (slot.ioProc == 0) {
    slot.device = device;
    slot.ioProc = proc;
  }
}

// Takes the recorded stream out of the slot, leaving it empty.
std::pair<ObjectID, IOProcID> takeOut(KeepAlive::Slot& slot) {
  std::lock_guard lock(slot.mutex);
  // Both ids leave in one locked step, so a second job cannot pick up the same stream and destroy
  // it again.
  return {std::exchange(slot.device, 0), std::exchange(slot.ioProc, 0)};
}

bool gone(OSStatus st) {
  return st == status::kBadDevice || st == status::kBadObject;
}

// Stops and destroys a stream taken out of the slot; 0 when it is gone, else
// the failing status (the stream is then put back).
OSStatus retire(CoreAudioPort& port, KeepAlive::Slot& slot, ObjectID device, IOProcID proc) {
  const OSStatus stopped = port.stopDevice(device, proc);
  if (gone(stopped)) return status::kNoError;  // an unplugged device took its streams along
  // Not running counts as stopped. A stream that was stopped but not destroyed on an earlier try
  // was put back, and this lets the next try go on to destroy it.
  if (stopped != status::kNoError && stopped != status::kNotRunning) {
    putBack(slot, device, proc);
    return stopped;
  }
  const OSStatus destroyed = port.destroyIOProc(device, proc);
  if (destroyed == status::kNoError || gone(destroyed)) return status::kNoError;
  putBack(slot, device, proc);
  return destroyed;
}

// Retires a stream on another device before creating the new one, because the slot has room for
// one. Each path writes `result`, which the caller set to kUnspecified.
void startJob(CoreAudioPort& port, KeepAlive::Slot& slot, ObjectID device, StatusCell& result) {
  ObjectID oldDevice = 0;
  IOProcID oldProc = 0;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.ioProc != 0 && slot.device == device) {
      result = status::kNoError;
      return;
    }
    // From here until the new stream has started the slot is empty, so running() answers false in
    // between.
    oldDevice = std::exchange(slot.device, 0);
    oldProc = std::exchange(slot.ioProc, 0);
  }
  if (oldProc != 0) {
    const OSStatus st = retire(port, slot, oldDevice, oldProc);
    // retire has put the old stream back, so the slot is taken and no new stream is created.
    if (st != status::kNoError) {
      result = st;
      return;
    }
  }
  IOProcID proc = 0;
  OSStatus st = port.createIOProc(device, &silence, nullptr, proc);
  if (st != status::kNoError || proc == 0) {
    // Success with a procedure id of 0 is still a failure, since 0 in the slot means no stream.
    result = st != status::kNoError ? st : status::kUnspecified;
    return;
  }
  st = port.startDevice(device, proc);
  if (st != status::kNoError) {
    // This procedure was not recorded yet, so nothing could destroy it later. The status reported
    // is the one from the failed start.
    port.destroyIOProc(device, proc);
    result = st;
    return;
  }
  {
    // Recorded only after a successful start. If the caller has timed out by now, running() shows
    // the stream from here on.
    std::lock_guard lock(slot.mutex);
    slot.device = device;
    slot.ioProc = proc;
  }
  result = status::kNoError;
}

void stopJob(CoreAudioPort& port, KeepAlive::Slot& slot, StatusCell& result) {
  const auto [device, proc] = takeOut(slot);
  if (proc == 0) return;
  result = retire(port, slot, device, proc);
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  for (const std::uint32_t x : ids) {
    if (x == id) return true;
  }
  return false;
}

// Where a one-word process property lives.
PropertyAddress wordAddress(std::uint32_t selector) {
  return propertyAddress(selector, scope::kGlobal, simaudio::kMainElement);
}

// Reads a 4-byte value; true only for status 0 and exactly 4 bytes.
template <typename T>
bool readWord(CoreAudioPort& port, ObjectID object, std::uint32_t selector, T& value) {
  static_assert(sizeof(T) == 4);
  T read{};
  std::uint32_t size = sizeof(read);
  if (port.getPropertyData(object, wordAddress(selector), size, &read) != status::kNoError ||
      size != sizeof(read)) {
    return false;
  }
  value = read;
  return true;
}

// -1 unread, 0 no, 1 yes. Each property read is noted in `reads`, in order.
std::int32_t scanProcesses(CoreAudioPort& port, ObjectID device, std::int32_t ownPid,
                           std::vector<PropertyRead>& reads, std::vector<std::uint32_t>& processes,
                           std::vector<std::uint32_t>& devices) {
  // Each property is noted before it is read, so a read that fails is listed too.
  reads.push_back({simaudio::kSystemObject, lists::kSystemProcesses.address});
  if (!readBoundedList(port, simaudio::kSystemObject, lists::kSystemProcesses, processes)) {
    return -1;
  }
  for (const std::uint32_t process : processes) {
    std::uint32_t runsOutput = 0;
    reads.push_back({process, wordAddress(sel::kProcessRunningOutput)});
    // An unreadable process is skipped, as it may have ended since the list was read; only an
    // unreadable process list gives -1. Testing this first spares the pid and device reads for
    // processes that play nothing.
    if (!readWord(port, process, sel::kProcessRunningOutput, runsOutput) || runsOutput == 0) {
      continue;
    }
    std::int32_t pid = 0;
    reads.push_back({process, wordAddress(sel::kProcessPid)});
    // With the caller's own pid passed in, its silent stream does not count as another player.
    if (!readWord(port, process, sel::kProcessPid, pid) || pid == ownPid) continue;
    reads.push_back({process, lists::kProcessOutputDevices.address});
    if (!readBoundedList(port, process, lists::kProcessOutputDevices, devices)) {
      continue;
    }
    // The first hit ends the scan, so `reads` then lacks the processes that come after it.
    if (contains(devices, device)) return 1;
  }
  return 0;
}

}  // namespace

simaudio::OSStatus silence(ObjectID, const simaudio::TimeStamp*, const simaudio::BufferList*,
                           const simaudio::TimeStamp*, simaudio::BufferList* output,
                           const simaudio::TimeStamp*, void*) {
  if (output == nullptr) return status::kNoError;
  // The list carries `count` buffers from its first one on.
  simaudio::Buffer* buffers = output->buffers;
  for (std::uint32_t i = 0; i < output->count; ++i) {
    // Zero bytes are silence for signed integer and floating-point samples alike, so the format
    // need not be known.
    if (buffers[i].data != nullptr) std::memset(buffers[i].data, 0, buffers[i].byteSize);
  }
  return status::kNoError;
}

KeepAlive::KeepAlive(std::shared_ptr<CoreAudioPort> port, std::shared_ptr<AudioJobQueue> queue)
    : port_(std::move(port)), queue_(std::move(queue)), slot_(std::make_shared<Slot>()) {}

// Answers from the record, not the hardware: a stream on an unplugged device still counts until
// start, stop or forget clears it.
bool KeepAlive::running() const {
  sequence_.check("KeepAlive::running");
  std::lock_guard lock(slot_->mutex);
  return slot_->ioProc != 0;
}

ObjectID KeepAlive::device() const {
  sequence_.check("KeepAlive::device");
  std::lock_guard lock(slot_->mutex);
  return slot_->device;
}

OSStatus KeepAlive::start(ObjectID device, std::chrono::milliseconds timeout) {
  sequence_.check("KeepAlive::start");
  try {
    if (!port_) return status::kUnspecified;
    auto result = std::make_shared<StatusCell>(status::kUnspecified);
    // The job holds its own shared pointers and not `this`, so it can finish after a time-out,
    // even when the KeepAlive is gone.
    const Outcome outcome = queue_->run(
        [port = port_, slot = slot_, device, result] { startJob(*port, *slot, device, *result); },
        timeout);
    // On any other outcome the job may still be running, so the cell is not final and is not read.
    return outcome == Outcome::completed ? result->load() : status::kUnspecified;
  } catch (const std::exception&) {
    return status::kUnspecified;
  }
}

OSStatus KeepAlive::stop(std::chrono::milliseconds timeout) {
  sequence_.check("KeepAlive::stop");
  try {
    if (!port_) return status::kUnspecified;
    // Starts as success because stopJob leaves the cell alone when no stream is recorded.
    auto result = std::make_shared<StatusCell>(status::kNoError);
    const Outcome outcome = queue_->run(
        [port = port_, slot = slot_, result] { stopJob(*port, *slot, *result); }, timeout);
    return outcome == Outcome::completed ? result->load() : status::kUnspecified;
  } catch (const std::exception&) {
    return status::kUnspecified;
  }
}

// Clears what is recorded now; a start job still on the queue can fill the slot again afterwards.
void KeepAlive::forget() {
  sequence_.check("KeepAlive::forget");
  std::lock_guard lock(slot_->mutex);
  slot_->device = 0;
  slot_->ioProc = 0;
}

std::function<void()> foreignOutputJob(std::shared_ptr<CoreAudioPort> port, ObjectID device,
                                       std::int32_t ownPid,
                                       std::shared_ptr<std::atomic<std::int32_t>> answer,
                                       std::shared_ptr<std::vector<PropertyRead>> reads) {
  return [port = std::move(port), device, ownPid, answer = std::move(answer),
          reads = std::move(reads)] {
    std::vector<PropertyRead> made;
    std::vector<std::uint32_t> processes, devices;
    *answer = scanProcesses(*port, device, ownPid, made, processes, devices);
    // Written once, when the scan is over. Unlike `answer` this vector is not atomic, so read it
    // only after the job has completed.
    if (reads) *reads = std::move(made);
  };
}

void lookForForeignOutput(ForeignLook& look) {
  // clear() keeps the capacity, which is what lets the next look reuse the room.
  look.reads.clear();
  look.answer = look.port ? scanProcesses(*look.port, look.device, look.ownPid, look.reads,
                                          look.processes, look.devices)
                          : -1;
}

std::optional<bool> foreignOutputOn(std::shared_ptr<CoreAudioPort> port, AudioJobQueue& queue,
                                    ObjectID device, std::int32_t ownPid,
                                    std::chrono::milliseconds timeout) {
  try {
    if (!port) return std::nullopt;
    auto answer = std::make_shared<std::atomic<std::int32_t>>(-1);
    const Outcome outcome =
        queue.run(foreignOutputJob(std::move(port), device, ownPid, answer, nullptr), timeout,
                  AudioJobQueue::Calls::readsOnly);
    if (outcome != Outcome::completed) return std::nullopt;
    const std::int32_t found = answer->load();
    // Unknown must stay apart from 0, or an unreadable process list would pass for a device nobody
    // plays on.
    if (found < 0) return std::nullopt;
    return found == 1;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ostrel::audio
