// UUIDs: 16 raw bytes, upper-case canonical text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::cf {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid generate();  // random, version 4
  // Accepts the 36-character form in either case.
  static std::optional<Uuid> parse(std::string_view text);
  std::string text() const;  // upper case, 8-4-4-4-12
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace ostrel::cf
