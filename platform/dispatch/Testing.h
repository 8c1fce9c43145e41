// Test seams of the dispatch layer.
#pragma once

namespace ostrel::dispatch::testing {

// What a ScopedCreationFailure makes fail.
enum class Creation { Queue, Timer, SignalSource };

// While an instance lives, creating that kind of object fails as if the system
// refused it: the factory returns an empty pointer. Instances nest.
class ScopedCreationFailure {
 public:
  explicit ScopedCreationFailure(Creation what);
  ~ScopedCreationFailure();
  ScopedCreationFailure(const ScopedCreationFailure&) = delete;
  ScopedCreationFailure& operator=(const ScopedCreationFailure&) = delete;

 private:
  Creation what_;
};

// True while creation of `what` is made to fail. Used by the factories.
bool creationFails(Creation what);

}  // namespace ostrel::dispatch::testing
