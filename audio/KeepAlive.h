// A silent output stream of our own on one device, kept running while another
// process plays there, and the question whether another process plays on a
// device. All hardware work runs on the audio job queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/AudioJobQueue.h"
#include "audio/Port.h"
#include "platform/dispatch/SequenceChecker.h"

namespace ostrel::audio {

// Lives on its owner's queue: every call comes from there.
class KeepAlive {
 public:
  // The running stream; shared with queued jobs, which may outlive a caller's time-out.
  struct Slot {
    std::mutex mutex;
    ObjectID device = 0;  // the device carrying the stream, 0 when none
    IOProcID ioProc = 0;  // the running stream's procedure, 0 when none
  };

  KeepAlive(std::shared_ptr<CoreAudioPort> port, std::shared_ptr<AudioJobQueue> queue);
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  // Leaves a running stream running; stop it first.
  ~KeepAlive() = default;

  bool running() const;
  ObjectID device() const;

  // Starts the stream on `device`, replacing one on another device; 0 at once
  // when it already runs there. 'what' when the queue did not run the job to its end.
  OSStatus start(ObjectID device, std::chrono::milliseconds timeout);
  // Stops and destroys the stream; a failed stop keeps it recorded for a later try.
  OSStatus stop(std::chrono::milliseconds timeout);
  // Drops the record without any hardware call (the audio service restarted).
  void forget();

 private:
  std::shared_ptr<CoreAudioPort> port_;
  std::shared_ptr<AudioJobQueue> queue_;
  std::shared_ptr<Slot> slot_;
  dispatch::SequenceChecker sequence_;
};

// The I/O procedure of the stream: zeroes every output buffer, nothing else.
simaudio::OSStatus silence(ObjectID device, const simaudio::TimeStamp* now,
                           const simaudio::BufferList* input, const simaudio::TimeStamp* inputTime,
                           simaudio::BufferList* output, const simaudio::TimeStamp* outputTime,
                           void* client);

// The job of foreignOutputOn, for a visit of several steps: stores in `answer`
// 1 when a process other than `ownPid` runs output on `device`, 0 when none
// does, -1 when the process list is unreadable; and, when `reads` is given,
// the properties it read, in order (for the next look to name ahead).
std::function<void()> foreignOutputJob(std::shared_ptr<audio::CoreAudioPort> port,
                                       audio::ObjectID device, std::int32_t ownPid,
                                       std::shared_ptr<std::atomic<std::int32_t>> answer,
                                       std::shared_ptr<std::vector<PropertyRead>> reads);

// One look for other players, kept by its owner from look to look with the
// room of its lists, so that a look at rest allocates nothing. Its job
// (lookForForeignOutput) stores in `answer` what foreignOutputJob's does and
// in `reads` the properties it read.
struct ForeignLook {
  std::shared_ptr<CoreAudioPort> port;
  ObjectID device = 0;
  std::int32_t ownPid = 0;
  std::atomic<std::int32_t> answer{-1};
  std::vector<PropertyRead> reads;
  std::vector<std::uint32_t> processes;  // room for the lists read
  std::vector<std::uint32_t> devices;
};
void lookForForeignOutput(ForeignLook& look);

// Whether a process other than `ownPid` runs output on `device`; nothing when
// the queue did not run the check or the process list is unreadable.
std::optional<bool> foreignOutputOn(std::shared_ptr<CoreAudioPort> port,
                                    AudioJobQueue& queue,
                                    ObjectID device, std::int32_t ownPid,
                                    std::chrono::milliseconds timeout);

}  // namespace ostrel::audio
