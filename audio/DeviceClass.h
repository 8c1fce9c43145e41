// The class label under which a device may appear in logs and support reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "audio/Inventory.h"

namespace ostrel::audio {

// A privacy-safe label by transport: never the device's name or UID.
std::string deviceClass(const Device& device);

// A text that may not reach a log or report, and the label that stands for it.
struct Redaction {
  std::string secret;
  std::string label;
};

// The text with every literal, case-sensitive occurrence of a UID replaced by
// its label, then of a name in what is left. Within each group the longest
// secret goes first, so a name or UID inside another's cannot leave the rest
// behind, whatever the order given; on a tie the one listed first wins. A label
// once put in is never searched again; an empty secret replaces nothing.
std::string redacted(std::string_view text, const std::vector<Redaction>& uids,
                     const std::vector<Redaction>& names);

}  // namespace ostrel::audio
