// Binary property lists: never a crash, hang or leak; what reads writes back
// and reads again to an equal value.
#include <cstdlib>
#include <span>

#include "platform/cf/PropertyList.h"
#include "platform/cf/tests/fuzz/Fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::cf;
  const auto value = plist::readBinary(std::span(data, size), {.maxDepth = 64});
  if (!value) return 0;
  const auto again = plist::writeBinary(*value);
  if (!again) return 0;  // a null object read from another writer's file
  const auto reread = plist::readBinary(*again);
  if (!reread || !(*reread == *value)) std::abort();
  return 0;
}
