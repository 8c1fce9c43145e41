// Test seam of the audio job queue.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "audio/AudioJobQueue.h"

namespace ostrel::audio::testing {

struct QueueProbe {
  // Runs on the caller's thread after its wait expired and before it decides
  // between timed out and completed.
  static void setAfterWaitExpired(AudioJobQueue& queue, std::function<void()> hook) {
    queue.afterWaitExpired_ = std::move(hook);
  }
  // Hand-offs to the queue's thread so far: one per run and one per visit.
  static std::uint64_t visits(const AudioJobQueue& queue);
};

}  // namespace ostrel::audio::testing
