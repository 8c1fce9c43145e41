// Audio episodes (family 3): one episode of audio faults between two monotonic
// times, revisable until it is written closed.
#pragma once

#include <optional>

#include "platform/cf/Value.h"

namespace ostrel::support {

// The canonical episode, or nullopt when `value` is no valid audio episode.
// Exact integers keep the input's own number objects; `counts` is padded to
// 11 words. Other keys are dropped.
std::optional<cf::Value> canonicalAudioEpisode(const cf::Value& value);

}  // namespace ostrel::support
