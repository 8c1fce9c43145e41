#include "support/CrashDetails.h"

namespace ostrel::supportcrash {

// Refuses everything until the details rules exist: admitting unchecked crash
// data would let paths and foreign names into the history.
std::optional<cf::Value> canonicalDetails(const cf::Value& /*value*/) {
  return std::nullopt;
}

}  // namespace ostrel::supportcrash
