/*
 * Counts the live guards for each kind of creation, so nested guards keep it failing until the
 * last is gone.
 */
#include "platform/dispatch/Testing.h"

#include <array>
#include <atomic>

namespace ostrel::dispatch::testing {

namespace {

// One slot per Creation value; a new enumerator needs a larger array.
std::array<std::atomic<int>, 3> gFailing{};

std::atomic<int>& counter(Creation what) {
  return gFailing[static_cast<std::size_t>(what)];
}

}  // namespace

ScopedCreationFailure::ScopedCreationFailure(Creation what) : what_(what) {
  ++counter(what_);
}

ScopedCreationFailure::~ScopedCreationFailure() {
  --counter(what_);
}

bool creationFails(Creation what) {
  return counter(what).load() > 0;
}

}  // namespace ostrel::dispatch::testing
