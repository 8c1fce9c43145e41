// The desktop's wish for less motion on screen: the GSettings key
// org.gnome.desktop.interface enable-animations set false. Read when asked;
// nobody is told when it changes.
#pragma once

#include <memory>

namespace ostrel::desktop {

// True when the desktop turned animations off; false when it did not, or
// when the desktop has no such setting (schema or key missing).
bool reduceMotion();

class MotionPreference {
 public:
  virtual ~MotionPreference() = default;
  virtual bool reduceMotion() const = 0;
};

// The desktop's setting through reduceMotion().
std::shared_ptr<MotionPreference> makeDesktopMotionPreference();

// A test double: answers `reduced` and counts the reads.
class FakeMotionPreference final : public MotionPreference {
 public:
  bool reduceMotion() const override {
    ++reads;
    return reduced;
  }
  bool reduced = false;
  mutable int reads = 0;
};

}  // namespace ostrel::desktop
