// String tables (text with escapes in UTF-8 or UTF-16, or a property list):
// never a crash, hang or leak; every entry is valid UTF-8.
#include <cstdlib>
#include <string_view>

#include "platform/cf/Text.h"
#include "platform/cf/tests/fuzz/Fuzz.h"
#include "platform/foundation/Bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  const auto table =
      foundation::parseStringTable(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!table) return 0;
  for (const auto& [key, value] : *table)
    if (!cf::text::isValidUtf8(key) ||
        (value.is(cf::Type::String) && !cf::text::isValidUtf8(value.asString())))
      std::abort();
  return 0;
}
