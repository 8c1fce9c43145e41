/*
 * Reads audio object properties through a port and turns them into plain values, with a failed
 * read reported as an empty, false, zero or missing answer. Texts are checked for type and size,
 * and stream configurations for lengths that agree with each other. The overloads without a port
 * argument fetch the production port and pass the work on; without one they answer as for a failed
 * read.
 */
#include "audio/Properties.h"

#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "audio/internal/StringRead.h"
#include "platform/cf/Text.h"
#include "platform/cf/Value.h"

namespace ostrel::audio {

namespace {

namespace sel = simaudio::selector;

// Texts and stream configurations beyond 1 MiB are not believed.
constexpr std::uint64_t kMaxPropertyBytes = 0x100000;
// A buffer list: a u32 count, 4 bytes of padding, then 16 bytes per buffer
// whose first u32 is its channel count.
constexpr std::uint32_t kBufferListHeader = 8;
// Two buffers of two channels each take 8 + 2 * 16 = 40 bytes and count as 4 channels.
constexpr std::uint32_t kBufferBytes = 16;
constexpr std::uint32_t kMaxBuffers = 4096;

// memcpy reads the number without assuming that the bytes are aligned for a u32.
std::uint32_t loadU32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

}  // namespace

bool readStringProperty(CoreAudioPort& port, ObjectID object, std::uint32_t selector,
                        std::string& out, std::uint32_t scope, std::uint32_t element) {
  // Cleared first, so a failed read does not leave the caller's earlier text behind.
  out.clear();
  const void* ref = nullptr;
  std::uint32_t size = sizeof(ref);
  if (port.getPropertyData(object, propertyAddress(selector, scope, element), size, &ref) != 0 ||
      ref == nullptr) {
    return false;
  }
  const cf::Value text = cf::Value::adopt(ref);  // the reference is ours to release
  if (!text.is(cf::Type::String)) return false;
  try {
    const std::string& utf8 = text.asString();
    // The largest UTF-8 size of the text: three bytes per UTF-16 unit.
    const std::uint64_t largest = std::uint64_t(cf::text::utf16Length(utf8)) * 3;
    // The estimate decides, not the real length: 349525 units give 1048575 and pass, while 349526
    // give 1048578 and are refused, even for plain ASCII that takes a third of that.
    if (largest >= kMaxPropertyBytes) return false;
    out.assign(utf8);
    return true;
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
}

std::string stringProperty(CoreAudioPort& port, ObjectID object, std::uint32_t selector,
                           std::uint32_t scope, std::uint32_t element) {
  std::string text;
  // The result can be ignored, since `text` is empty after a failure.
  readStringProperty(port, object, selector, text, scope, element);
  return text;
}

std::string stringProperty(ObjectID object, std::uint32_t selector, std::uint32_t scope,
                           std::uint32_t element) {
  const auto& port = productionCoreAudioPort();
  if (!port) return {};
  return stringProperty(*port, object, selector, scope, element);
}

std::uint32_t channelCount(CoreAudioPort& port, ObjectID object, std::uint32_t scope) {
  const PropertyAddress address =
      propertyAddress(sel::kStreamConfiguration, scope, simaudio::kMainElement);
  std::uint32_t reported = 0;
  if (port.getPropertyDataSize(object, address, reported) != 0) return 0;
  // Checked before allocating, so a wild size cannot ask for a huge buffer.
  if (reported < kBufferListHeader || reported > kMaxPropertyBytes) return 0;

  std::vector<std::uint8_t> buffer;
  try {
    buffer.assign(reported, 0);
  } catch (const std::exception&) {
    return 0;
  }
  std::uint32_t size = reported;
  if (port.getPropertyData(object, address, size, buffer.data()) != 0) return 0;
  // The read may fill fewer bytes than announced, but the header must be there, and a size beyond
  // the buffer is not believed.
  if (size < kBufferListHeader || size > reported) return 0;

  const std::uint32_t count = loadU32(buffer.data());
  if (count < 1 || count > kMaxBuffers) return 0;
  // The count comes from the data, so it must fit the bytes really read: with 40 bytes a count of
  // 2 passes, while 3 needs 56 and gives 0. Without this the loop could run past the buffer.
  if (size < std::uint64_t(count) * kBufferBytes + kBufferListHeader) return 0;

  // Summed in 64 bits, so a total too large for the result is noticed and answered with 0 instead
  // of wrapping.
  std::uint64_t channels = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    channels += loadU32(buffer.data() + kBufferListHeader + std::size_t(i) * kBufferBytes);
  }
  if (channels > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(channels);
}

bool isPropertySettable(CoreAudioPort& port, ObjectID object, std::uint32_t selector,
                        std::uint32_t scope, std::uint32_t element) {
  // Starts false, so a success that leaves the flag unwritten does not count as settable.
  bool settable = false;
  return port.isPropertySettable(object, propertyAddress(selector, scope, element), settable) ==
             0 &&
         settable;
}

bool isPropertySettable(ObjectID object, std::uint32_t selector, std::uint32_t scope,
                        std::uint32_t element) {
  const auto& port = productionCoreAudioPort();
  return port && isPropertySettable(*port, object, selector, scope, element);
}

std::optional<BufferFrameSizeRange> bufferFrameSizeRange(CoreAudioPort& port, ObjectID object) {
  double range[2] = {0, 0};
  std::uint32_t size = sizeof(range);
  const PropertyAddress address =
      propertyAddress(sel::kBufferFrameSizeRange, simaudio::scope::kGlobal, simaudio::kMainElement);
  if (port.getPropertyData(object, address, size, range) != 0) return std::nullopt;
  return BufferFrameSizeRange{range[0], range[1]};
}

std::optional<BufferFrameSizeRange> bufferFrameSizeRange(ObjectID object) {
  const auto& port = productionCoreAudioPort();
  if (!port) return std::nullopt;
  return bufferFrameSizeRange(*port, object);
}

}  // namespace ostrel::audio
