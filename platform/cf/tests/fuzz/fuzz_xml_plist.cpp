// XML property lists: never a crash, hang or leak; what reads writes back (or
// is refused with a reason) and reads again to an equal value.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/cf/PropertyList.h"
#include "platform/cf/tests/fuzz/Fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::cf;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = plist::readXml(text, {.maxDepth = 64});
  if (!value) return 0;
  const auto again = plist::writeXml(*value);
  if (!again) {
    if (again.error().empty()) std::abort();
    return 0;
  }
  const auto reread = plist::readXml(*again);
  if (!reread || !(*reread == *value)) std::abort();
  return 0;
}
