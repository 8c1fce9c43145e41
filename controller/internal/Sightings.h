// Consecutive sightings of one device under one object id: it counts as
// settled from the second sighting, at least 300 ms after the first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::controller {

class Settle {
 public:
  static constexpr std::int64_t kSettleMs = 300;

  // Sightings in a row of the device last seen; 0 after forget().
  std::int32_t count() const { return count_; }

  // `uid` is seen as object `id` at `now`; true once it has settled.
  bool settled(std::string_view uid, std::uint32_t id, std::int64_t now) {
    if (uid_ == uid && id_ == id) {
      ++count_;
      return count_ >= 2 && now - firstSeen_ >= kSettleMs;
    }
    uid_ = std::string(uid);
    id_ = id;
    firstSeen_ = now;
    count_ = 1;
    return false;
  }
  void forget() {
    uid_.clear();
    id_ = 0;
    firstSeen_ = 0;
    count_ = 0;
  }

 private:
  std::string uid_;
  std::uint32_t id_ = 0;
  std::int64_t firstSeen_ = 0;
  std::int32_t count_ = 0;
};

}  // namespace ostrel::controller
