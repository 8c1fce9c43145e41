// Binary property lists: never a crash, hang or leak; what reads writes back
// and reads again to an equal value; a flat dictionary read in place holds
// what the reader reads, value for value.
#include <array>
#include <cstdlib>
#include <span>

#include "platform/cf/PropertyList.h"
#include "platform/cf/tests/fuzz/Fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::cf;
  std::array<plist::FlatEntry, 16> entries;
  if (const auto count = plist::readFlatDictionary(std::span(data, size), entries)) {
    const auto full = plist::readBinary(std::span(data, size));
    if (!full || full->asDictionary().size() != *count) std::abort();
    for (std::size_t k = 0; k < *count; ++k) {
      const Value* read = full->find(entries[k].key);
      if (!read || plist::writeBinary(*read) != plist::writeBinary(plist::flatValue(entries[k].value)))
        std::abort();
    }
  }
  const auto value = plist::readBinary(std::span(data, size), {.maxDepth = 64});
  if (!value) return 0;
  const auto again = plist::writeBinary(*value);
  if (!again) return 0;  // a null object read from another writer's file
  const auto reread = plist::readBinary(*again);
  if (!reread || !(*reread == *value)) std::abort();
  return 0;
}
