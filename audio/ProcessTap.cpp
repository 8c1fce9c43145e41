/*
 * Checks its inputs and builds the dictionary that describes a private process tap, answering null
 * when an input is refused or building it throws.
 */
#include "audio/ProcessTap.h"

#include "platform/cf/Uuid.h"

namespace ostrel::audio {

namespace {

// The companion driver's device mixes its own channels; its tap keeps them apart.
constexpr const char* kCompanionDeviceUid = "com.quarrytone.corvale.device";

}  // namespace

cf::Value makePrivateDeviceTapDescription(const cf::Value& deviceUid, const cf::Value& name,
                                          simaudio::ObjectID process, MuteBehavior behavior) {
  // Plain `muted` is refused too, so only 0 and 2 can reach the `mute` entry.
  if (behavior != MuteBehavior::unmuted && behavior != MuteBehavior::mutedWhenTapped) return {};
  if (process == simaudio::kUnknownObject) return {};
  if (!deviceUid.is(cf::Type::String) || !name.is(cf::Type::String)) return {};
  try {
    const bool mixdown = deviceUid.asString() != kCompanionDeviceUid;
    // `exclusive` turns `processes` into the list of those left out, so its one entry is the
    // process that is not tapped. The UUID is new on each call, so equal arguments still describe
    // separate taps.
    cf::Dictionary tap{
        {"uuid", cf::Value::string(cf::Uuid::generate().text())},
        {"name", name},
        {"processes", cf::Value::array({cf::Value::unsignedInteger(process)})},
        {"exclusive", cf::Value::boolean(true)},
        {"device", deviceUid},
        {"stream", cf::Value::integer(0)},
        {"private", cf::Value::boolean(true)},
        {"mixdown", cf::Value::boolean(mixdown)},
        {"mono", cf::Value::boolean(false)},
        {"mute", cf::Value::integer(static_cast<std::int64_t>(behavior))},
    };
    return cf::Value::dictionary(std::move(tap));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace ostrel::audio
