// JSON through nlohmann-json: integers exact up to unsigned 64-bit, booleans
// kept apart from numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/cf/Value.h"
#include "platform/base/Result.h"

namespace ostrel::cf::json {

// Objects become dictionaries, JSON null becomes the null value. Depth is bounded.
foundation::Result<Value> read(std::string_view text, std::size_t maxDepth = 512);
// Fails for data and date values and for non-finite reals.
std::optional<std::string> write(const Value& value, bool pretty = false);

}  // namespace ostrel::cf::json
