// The notice panel tests draw offscreen, whatever display the machine has.
#include <cstdlib>

namespace {
const bool kOffscreen = [] {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();
}  // namespace
