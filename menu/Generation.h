// Numbered rounds of work. Whatever is queued in a round carries the round's
// number; once a later round began, the number no longer names the current
// one and the queued work is stale.
#pragma once

#include <cstdint>
#include <limits>

namespace ostrel::menu {

// Never runs out: past its largest value it starts again at 1, so 0 stays
// "no round" and a number from before the wrap is stale after it.
class WrappingGeneration {
 public:
  constexpr WrappingGeneration() = default;
  constexpr explicit WrappingGeneration(std::uint64_t value) : value_(value) {}

  constexpr std::uint64_t value() const { return value_; }
  // Begins the next round; its number.
  constexpr std::uint64_t advance() {
    value_ = value_ == std::numeric_limits<std::uint64_t>::max() ? 1 : value_ + 1;
    return value_;
  }
  // `g` is the round now running (0 never is).
  constexpr bool isCurrent(std::uint64_t g) const { return g != 0 && g == value_; }

 private:
  std::uint64_t value_ = 0;
};

// Goes up to `last` and no further: its numbers go into identifiers that have
// room for no more, and a number used twice could not tell a stale round.
class BoundedGeneration {
 public:
  constexpr explicit BoundedGeneration(std::uint32_t last) : last_(last) {}

  constexpr std::uint32_t value() const { return value_; }
  // Begins the next round; false, keeping the number, when none is left.
  constexpr bool advance() {
    if (value_ >= last_) return false;
    ++value_;
    return true;
  }

 private:
  std::uint32_t last_;
  std::uint32_t value_ = 0;
};

}  // namespace ostrel::menu
