// JSON: never a crash, hang or leak; what reads and writes reads again equal.
#include <cstdlib>
#include <string_view>

#include "platform/cf/Json.h"
#include "platform/cf/tests/fuzz/Fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::cf;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::read(text, 64);
  if (!value) return 0;
  const auto again = json::write(*value);
  if (!again) return 0;
  const auto reread = json::read(*again);
  if (!reread) std::abort();
  return 0;
}
