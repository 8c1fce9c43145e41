/*
 * Reads, checks and writes the driver's custom properties through a CoreAudioPort, where most
 * values travel as one reference to a data or string object. Reads ask for presence and size
 * first, then fetch the reference, take ownership of it, and copy the bytes out only when type and
 * length fit. The live check chains these reads: UID, build identity, declarations, runtime
 * records, then identity and UID once more. Both writers share one path that queries the property
 * before setting it. The continuation is passed down through each layer, and failures come back as
 * statuses, with standard exceptions turned into statuses too.
 */
#include "audio/DriverAccess.h"

#include <cstring>
#include <exception>

#include "platform/cf/Text.h"
#include "platform/cf/Value.h"

namespace ostrel::audio {

namespace {

using Status = ExactCFDataReadStatus;

// The size of the pointer itself, not of the object behind it. Each size query, reference read and
// write of a record or string is held to these 8 bytes; the object's own length is checked
// separately.
constexpr std::uint32_t kReferenceSize = sizeof(const void*);
static_assert(kReferenceSize == 8, "a property reference is one 64-bit pointer");

// Nine entries of 12 bytes each. Unlike the other properties, the declarations arrive as a plain
// array, so this is the real payload size, and a change in the struct's layout stops the build.
constexpr std::uint32_t kDeclarationsSize =
    std::uint32_t(sizeof(AudioServerPlugInCustomPropertyInfo) * kRequiredCustomPropertyCount);
static_assert(kDeclarationsSize == 108);

constexpr OSStatus kIllegalOperation = simaudio::status::kIllegalOperation;
constexpr OSStatus kUnknownProperty = simaudio::status::kUnknownProperty;
constexpr OSStatus kBadPropertySize = simaudio::status::kBadPropertySize;
constexpr OSStatus kUnspecified = simaudio::status::kUnspecified;

constexpr PropertyAddress uidAddress() {
  return customAddress(simaudio::selector::kUid);
}

// One reference-valued property read. Whatever reference came back is owned
// here, so it is released on every path.
struct ReferenceRead {
  OSStatus status = 0;
  std::uint32_t size = 0;
  cf::Value value;
};

// Hands back status, size and value unjudged, because callers differ: a wrong size is invalid for
// a data read but readFailed for a string comparison.
ReferenceRead readReference(CoreAudioPort& port, ObjectID device,
                            const PropertyAddress& address) {
  const void* ref = nullptr;
  ReferenceRead read;
  // The size goes in as the room available and comes back as the bytes delivered, so it must be
  // set before the call and checked after it.
  read.size = kReferenceSize;
  read.status = port.getPropertyData(device, address, read.size, &ref);
  // A short answer may hold part of a pointer: never touch it.
  if (read.size == kReferenceSize && ref != nullptr) read.value = cf::Value::adopt(ref);
  return read;
}

enum class SizeCheck : std::uint8_t { ok, unreadable, wrong };

// The property is present and its size query says one reference.
SizeCheck referenceSize(CoreAudioPort& port, ObjectID device, const PropertyAddress& address,
                        const HALReadContinuation& continuation) {
  // A stop and a missing property give the same answer, so callers of this helper cannot tell them
  // apart. Only a size that was really answered and is not 8, such as 4, counts as wrong.
  if (!detail::proceed(continuation) || !port.hasProperty(device, address)) {
    return SizeCheck::unreadable;
  }
  if (!detail::proceed(continuation)) return SizeCheck::unreadable;
  std::uint32_t size = 0;
  if (port.getPropertyDataSize(device, address, size) != 0) return SizeCheck::unreadable;
  return size == kReferenceSize ? SizeCheck::ok : SizeCheck::wrong;
}

bool validContractID(std::string_view id) {
  // The exact length matters beyond validation: the live check later compares this many bytes of
  // the expected ID with memcmp, and a shorter text would be read past its end.
  if (id.size() != sizeof(OstrelDriverBuildIdentity::contractID)) return false;
  for (char c : id) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

// Source activity in any accepted wire form, converted to the held form.
bool convertSourceActivity(const std::uint8_t* bytes, std::size_t length,
                           OstrelSourceActivitySnapshotV3& out) {
  // The output is zeroed at once and filled only at the very end, so each rejection leaves it zero
  // instead of half converted.
  out = {};
  // The two leading 32-bit words, the version and a word that must be zero, are read before the
  // layout is known, so at least 8 bytes must be there.
  if (bytes == nullptr || length < 8) return false;
  auto word = [&](std::size_t offset) {
    std::uint32_t value;
    // Copied rather than read through a cast pointer, since the bytes of a data object need not be
    // aligned for a 32-bit load.
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  };
  const std::uint32_t version = word(0);
  if (word(4) != 0) return false;
  OstrelSourceActivitySnapshotV3 held{};
  auto* heldBytes = reinterpret_cast<std::uint8_t*>(&held);
  // The length picks the layout and the version word must then agree with it: a value of V2 length
  // that claims version 3 is refused. Reserved words must be zero in the forms that have them.
  if (length == sizeof(OstrelSourceActivitySnapshotV3)) {
    if (version != 3 || word(offsetof(OstrelSourceActivitySnapshotV3, reservedA)) != 0 ||
        word(offsetof(OstrelSourceActivitySnapshotV3, reservedB)) != 0) {
      return false;
    }
    std::memcpy(&held, bytes, sizeof held);
  } else if (length == sizeof(OstrelSourceActivitySnapshotV2)) {
    if (version != 2 || word(offsetof(OstrelSourceActivitySnapshotV2, reservedA)) != 0) {
      return false;
    }
    // The held record keeps the version it arrived with, not 3, so a reader can tell which fields
    // were supplied. Fields that the older form lacks keep the zeros from the initialisation.
    held.version = 2;
    // activity and counterA sit at the same offsets in both forms.
    constexpr std::size_t from = offsetof(OstrelSourceActivitySnapshotV2, activity);
    constexpr std::size_t to = offsetof(OstrelSourceActivitySnapshotV2, reservedA);
    std::memcpy(heldBytes + from, bytes + from, to - from);
  } else if (length == sizeof(OstrelSourceActivitySnapshotV1)) {
    if (version != 1) return false;
    held.version = 1;
    constexpr std::size_t activity = offsetof(OstrelSourceActivitySnapshotV1, activity);
    constexpr std::size_t tail = offsetof(OstrelSourceActivitySnapshotV1, activityTail);
    // Version 1 declares its activity bytes as two fields. The first copy takes what lies from
    // activity up to activityTail, the second puts the eight bytes of activityTail right behind,
    // giving one run in the held array.
    std::memcpy(held.activity, bytes + activity, tail - activity);
    std::memcpy(held.activity + (tail - activity), bytes + tail, sizeof(std::uint64_t));
  } else {
    return false;
  }
  out = held;
  return true;
}

// One record read with its presence and size checks, mapped onto the two
// statuses of its step.
template <typename Record, bool (*Valid)(const Record&)>
LiveABIStatus inspectRecord(CoreAudioPort& port, ObjectID device, std::uint32_t selector,
                            Record& out, LiveABIStatus unreadable, LiveABIStatus invalid,
                            const HALReadContinuation& continuation) {
  const PropertyAddress address = customAddress(selector);
  // The size query runs before the data read, and both feed the same two results. For the volume
  // state, an absent property gives volumeStateUnreadable, while a size of 4, a wrong object type
  // or a broken record rule gives volumeStateInvalid. The caller supplies the pair, so one body
  // serves several steps.
  switch (referenceSize(port, device, address, continuation)) {
    case SizeCheck::ok:
      break;
    case SizeCheck::unreadable:
      return unreadable;
    case SizeCheck::wrong:
      return invalid;
  }
  switch (readExactCFDataPayload<Record, Valid>(port, device, address, out, continuation)) {
    case Status::valid:
      return LiveABIStatus::compatible;
    case Status::readFailed:
      return unreadable;
    case Status::invalid:
      break;
  }
  return invalid;
}

// The 'uid ' steps of the live check: present, one reference, exactly equal.
LiveABIStatus inspectUID(CoreAudioPort& port, ObjectID device, std::string_view expected,
                         const HALReadContinuation& continuation) {
  const PropertyAddress address = uidAddress();
  // A wrong size counts as unreadable here, unlike in inspectRecord. A mismatch therefore means
  // that a reference was read and was not the expected string.
  if (referenceSize(port, device, address, continuation) != SizeCheck::ok) {
    return LiveABIStatus::uidUnreadable;
  }
  switch (readExactCFStringMatch(port, device, address, expected, continuation)) {
    case Status::valid:
      return LiveABIStatus::compatible;
    case Status::readFailed:
      return LiveABIStatus::uidUnreadable;
    case Status::invalid:
      break;
  }
  return LiveABIStatus::uidMismatch;
}

LiveABIStatus inspectBuildIdentity(CoreAudioPort& port, ObjectID device,
                                   OstrelDriverBuildIdentity& out,
                                   const HALReadContinuation& continuation) {
  return inspectRecord<OstrelDriverBuildIdentity, validDriverBuildIdentity>(
      port, device, selector::kBuildIdentity, out, LiveABIStatus::buildIdentityUnreadable,
      LiveABIStatus::buildIdentityInvalid, continuation);
}

// Steps 2 to 6 of both writers: the property must exist, hold one reference and
// be settable; then one data value of the record's bytes is set.
OSStatus writeRecord(CoreAudioPort& port, ObjectID device, std::uint32_t selector,
                     const void* record, std::size_t size, const HALReadContinuation& continuation,
                     bool* attempted) {
  const PropertyAddress address = customAddress(selector);
  if (!detail::proceed(continuation) || !port.hasProperty(device, address)) {
    return kUnknownProperty;
  }
  if (!detail::proceed(continuation)) return kIllegalOperation;
  std::uint32_t propertySize = 0;
  // The hardware's own error is passed on unchanged; the fixed codes cover only what is decided
  // here.
  if (OSStatus s = port.getPropertyDataSize(device, address, propertySize); s != 0) return s;
  if (propertySize != kReferenceSize) return kBadPropertySize;

  if (!detail::proceed(continuation)) return kIllegalOperation;
  bool settable = false;
  if (OSStatus s = port.isPropertySettable(device, address, settable); s != 0) return s;
  if (!settable) return kIllegalOperation;

  // The data object is built from a copy-sized view of the record, and the extra reference taken
  // here is handed to the owner on the next line, which balances it.
  const void* ref = cf::Value::data(record, size).retainedRef();
  const cf::Value data = cf::Value::adopt(ref);  // released on every path below
  if (ref == nullptr) return kUnspecified;

  if (!detail::proceed(continuation)) return kIllegalOperation;
  // Set after the last point where the continuation can stop the write and just before the call.
  // It therefore tells that the set was tried, not that it succeeded; the returned status tells
  // that.
  if (attempted != nullptr) *attempted = true;
  // The payload is the address of the reference, so 8 bytes are passed whatever the record's size.
  return port.setPropertyData(device, address, kReferenceSize, &ref);
}

}  // namespace

namespace detail {

bool proceed(const HALReadContinuation& continuation) {
  if (continuation.proceed == nullptr) return true;
  // A continuation that throws a standard exception counts as a request to stop.
  try {
    return continuation.proceed(continuation.context);
  } catch (const std::exception&) {
    return false;
  }
}

ExactCFDataReadStatus readCFDataBytes(CoreAudioPort& port, ObjectID device,
                                      const PropertyAddress& address, void* buffer,
                                      std::size_t size, const HALReadContinuation& continuation) {
  try {
    if (!proceed(continuation)) return Status::readFailed;
    const ReferenceRead read = readReference(port, device, address);
    // The status is judged first: after a failed call neither size nor value says anything about
    // the property, so the outcome is readFailed and not invalid.
    if (read.status != 0) return Status::readFailed;
    if (read.size != kReferenceSize || !read.value.is(cf::Type::Data)) return Status::invalid;
    const cf::Bytes& bytes = read.value.asData();
    // Longer values are refused as well as shorter ones, so the copy fills the buffer exactly. The
    // buffer is untouched on each failure return before it.
    if (bytes.size() != size || bytes.data() == nullptr) return Status::invalid;
    std::memcpy(buffer, bytes.data(), size);
    return Status::valid;
  } catch (const std::exception&) {
    return Status::readFailed;
  }
}

}  // namespace detail

bool isTransient(LiveABIStatus status) {
  // A wrong UID or an invalid build identity counts as passing, but an invalid runtime record does
  // not. The default also covers compatible, so false alone does not mean that the driver is
  // incompatible.
  switch (status) {
    case LiveABIStatus::uidUnreadable:
    case LiveABIStatus::uidMismatch:
    case LiveABIStatus::identityChanged:
    case LiveABIStatus::declarationsSizeUnreadable:
    case LiveABIStatus::declarationsUnreadable:
    case LiveABIStatus::buildIdentityUnreadable:
    case LiveABIStatus::buildIdentityInvalid:
    case LiveABIStatus::clientSafetyUnreadable:
    case LiveABIStatus::sourceActivityUnreadable:
    case LiveABIStatus::volumeStateUnreadable:
    case LiveABIStatus::guardedScalarUnreadable:
    case LiveABIStatus::guardedScalarSettableUnknown:
      return true;
    default:
      return false;
  }
}

ExactCFDataReadStatus readExactCFStringMatch(CoreAudioPort& port, ObjectID device,
                                             const PropertyAddress& address,
                                             std::string_view expected,
                                             HALReadContinuation continuation) {
  try {
    if (!detail::proceed(continuation)) return Status::readFailed;
    bool match = false;
    {
      // The inner scope ends the ownership of the string before the continuation is asked again;
      // only the comparison's result outlives it.
      const ReferenceRead read = readReference(port, device, address);
      if (read.status != 0 || read.size != kReferenceSize) return Status::readFailed;
      // Bytes that make no string never match; otherwise equal UTF-8 bytes are
      // exactly equal strings (no case folding, no normalisation).
      match = read.value.is(cf::Type::String) && cf::text::isValidUtf8(expected) &&
              read.value.asString() == expected;
    }
    // A stop at this point discards the comparison, so even an equal string is reported as
    // readFailed.
    if (!detail::proceed(continuation)) return Status::readFailed;
    return match ? Status::valid : Status::invalid;
  } catch (const std::exception&) {
    return Status::readFailed;
  }
}

bool copySourceActivitySnapshot(const void* cfData, OstrelSourceActivitySnapshotV3& out) {
  out = {};
  try {
    if (cfData == nullptr || cf::Value::typeOfRef(cfData) != cf::Type::Data) return false;
    // Borrowed, not adopted as in the reads above, because the reference belongs to the caller.
    // The type is checked first, since asData needs a data object.
    const cf::Value data = cf::Value::borrow(cfData);
    const cf::Bytes& bytes = data.asData();
    return convertSourceActivity(bytes.data(), bytes.size(), out);
  } catch (const std::exception&) {
    out = {};
    return false;
  }
}

ExactCFDataReadStatus inspectSourceActivitySnapshot(CoreAudioPort& port, ObjectID device,
                                                    OstrelSourceActivitySnapshotV3& out,
                                                    HALReadContinuation continuation) {
  out = {};
  try {
    if (device == simaudio::kUnknownObject) return Status::readFailed;
    const PropertyAddress address = customAddress(selector::kSourceActivity);
    // The steps of inspectRecord are spelled out here because this property may have one of three
    // lengths, while the shared record read demands a single exact size.
    switch (referenceSize(port, device, address, continuation)) {
      case SizeCheck::ok:
        break;
      case SizeCheck::unreadable:
        return Status::readFailed;
      case SizeCheck::wrong:
        return Status::invalid;
    }
    if (!detail::proceed(continuation)) return Status::readFailed;
    // Converted into a local first, so a stop after the read leaves the caller's record zeroed
    // although the value itself was good.
    OstrelSourceActivitySnapshotV3 held{};
    {
      const ReferenceRead read = readReference(port, device, address);
      if (read.status != 0) return Status::readFailed;
      if (read.size != kReferenceSize || !read.value.is(cf::Type::Data)) return Status::invalid;
      const cf::Bytes& bytes = read.value.asData();
      if (!convertSourceActivity(bytes.data(), bytes.size(), held)) return Status::invalid;
    }
    if (!detail::proceed(continuation)) return Status::readFailed;
    out = held;
    return Status::valid;
  } catch (const std::exception&) {
    out = {};
    return Status::readFailed;
  }
}

bool validRequiredCustomPropertyDeclarations(
    const std::array<AudioServerPlugInCustomPropertyInfo, kRequiredCustomPropertyCount>& entries) {
  static constexpr std::array<std::uint32_t, kRequiredCustomPropertyCount> kRequired = {
      selector::kEngineControl,  selector::kEngineStats,   selector::kClientSafety,
      selector::kVolumeState,    selector::kGuardedScalar, selector::kBuildIdentity,
      selector::kSourceActivity, selector::kDriverControl, selector::kVirtualPcm};
  // One bit per required selector, by its place in the table: kEngineControl sets 1, kVirtualPcm
  // at index 8 sets 256. Unknown selectors and repeats are refused, so nine accepted entries must
  // be nine different ones out of nine, and no final test of the mask is needed. The table must
  // keep one distinct selector per expected entry for this to hold.
  std::uint32_t seen = 0;
  for (const AudioServerPlugInCustomPropertyInfo& entry : entries) {
    if (entry.mPropertyDataType != kPropertyListType || entry.mQualifierDataType != 0) {
      return false;
    }
    std::size_t index = 0;
    while (index < kRequired.size() && kRequired[index] != entry.mSelector) ++index;
    if (index == kRequired.size()) return false;
    const std::uint32_t bit = std::uint32_t(1) << index;
    if ((seen & bit) != 0) return false;
    seen |= bit;
  }
  return true;
}

LiveABIStatus inspectCustomPropertyDeclarations(CoreAudioPort& port, ObjectID device,
                                                HALReadContinuation continuation) {
  try {
    const PropertyAddress address = customAddress(simaudio::selector::kCustomPropertyInfo);
    if (!detail::proceed(continuation) || !port.hasProperty(device, address)) {
      return LiveABIStatus::declarationsAbsent;
    }
    if (!detail::proceed(continuation)) return LiveABIStatus::declarationsSizeUnreadable;
    std::uint32_t size = 0;
    if (port.getPropertyDataSize(device, address, size) != 0) {
      return LiveABIStatus::declarationsSizeUnreadable;
    }
    // One entry too many would make 120 bytes and one too few 96; both are refused before the
    // array is read, so the fixed buffer matches the announced size.
    if (size != kDeclarationsSize) return LiveABIStatus::declarationsWrongSize;

    if (!detail::proceed(continuation)) return LiveABIStatus::declarationsUnreadable;
    std::array<AudioServerPlugInCustomPropertyInfo, kRequiredCustomPropertyCount> entries{};
    // Reset to the buffer's room before the read, which overwrites it with the bytes delivered.
    // The later comparison catches a read that succeeded but returned less than the size query
    // promised, which would leave zeroed entries at the end.
    size = kDeclarationsSize;
    if (port.getPropertyData(device, address, size, entries.data()) != 0) {
      return LiveABIStatus::declarationsUnreadable;
    }
    if (size != kDeclarationsSize) return LiveABIStatus::declarationsShortRead;
    if (!detail::proceed(continuation)) return LiveABIStatus::declarationsUnreadable;
    return validRequiredCustomPropertyDeclarations(entries) ? LiveABIStatus::compatible
                                                            : LiveABIStatus::declarationsWrong;
  } catch (const std::exception&) {
    return LiveABIStatus::declarationsUnreadable;
  }
}

LiveABIStatus inspectDriverRuntimeProperties(CoreAudioPort& port, ObjectID device,
                                             HALReadContinuation continuation) {
  try {
    if (device == simaudio::kUnknownObject) return LiveABIStatus::clientSafetyUnreadable;

    // The records read in this function are dropped on return; only whether each could be read and
    // passes its rule counts. The first step that fails decides the status, so later properties
    // are not queried after it.
    OstrelClientSafetySnapshot clients{};
    LiveABIStatus status = inspectRecord<OstrelClientSafetySnapshot, validClientSafetySnapshot>(
        port, device, selector::kClientSafety, clients, LiveABIStatus::clientSafetyUnreadable,
        LiveABIStatus::clientSafetyInvalid, continuation);
    if (status != LiveABIStatus::compatible) return status;

    OstrelSourceActivitySnapshotV3 activity{};
    switch (inspectSourceActivitySnapshot(port, device, activity, continuation)) {
      case Status::valid:
        break;
      case Status::readFailed:
        return LiveABIStatus::sourceActivityUnreadable;
      case Status::invalid:
        return LiveABIStatus::sourceActivityInvalid;
    }

    OstrelOutputVolumeState volume{};
    status = inspectRecord<OstrelOutputVolumeState, validOutputVolumeState>(
        port, device, selector::kVolumeState, volume, LiveABIStatus::volumeStateUnreadable,
        LiveABIStatus::volumeStateInvalid, continuation);
    if (status != LiveABIStatus::compatible) return status;

    OstrelGuardedOutputScalar scalar{};
    status = inspectRecord<OstrelGuardedOutputScalar, validGuardedOutputScalar>(
        port, device, selector::kGuardedScalar, scalar, LiveABIStatus::guardedScalarUnreadable,
        LiveABIStatus::guardedScalarInvalid, continuation);
    if (status != LiveABIStatus::compatible) return status;

    if (!detail::proceed(continuation)) return LiveABIStatus::guardedScalarSettableUnknown;
    bool settable = false;
    // An error here leaves the question open and is a transient status, while a clear "not
    // settable" below is not.
    if (port.isPropertySettable(device, customAddress(selector::kGuardedScalar), settable) != 0) {
      return LiveABIStatus::guardedScalarSettableUnknown;
    }
    return settable ? LiveABIStatus::compatible : LiveABIStatus::guardedScalarNotSettable;
  } catch (const std::exception&) {
    // Whichever step threw, the first step's unreadable status is returned, which isTransient
    // accepts as one that may pass.
    return LiveABIStatus::clientSafetyUnreadable;
  }
}

LiveABIStatus inspectStrictLiveABI(CoreAudioPort& port, ObjectID device,
                                   std::string_view expectedContractID,
                                   std::string_view expectedUID, HALReadContinuation continuation) {
  // Checked before anything touches the hardware.
  if (!validContractID(expectedContractID)) return LiveABIStatus::badExpectedContract;
  try {
    // An empty expected UID is refused up front, because a device reporting an empty string would
    // otherwise match it.
    if (device == simaudio::kUnknownObject || expectedUID.empty()) {
      return LiveABIStatus::uidUnreadable;
    }
    LiveABIStatus status = inspectUID(port, device, expectedUID, continuation);
    // Failures up to the first identity reading return at once; the second reading is needed only
    // once there is a first one to compare it with.
    if (status != LiveABIStatus::compatible) return status;

    OstrelDriverBuildIdentity first{};
    status = inspectBuildIdentity(port, device, first, continuation);
    if (status != LiveABIStatus::compatible) return status;

    LiveABIStatus result;
    // Compares raw bytes without a terminator, relying on the length check made at the start. A
    // mismatch is stored and not returned, so it still has to pass the second reading.
    if (std::memcmp(first.contractID, expectedContractID.data(), sizeof first.contractID) != 0) {
      result = LiveABIStatus::contractMismatch;
    } else {
      result = inspectCustomPropertyDeclarations(port, device, continuation);
      if (result == LiveABIStatus::compatible) {
        result = inspectDriverRuntimeProperties(port, device, continuation);
      }
    }

    // Whatever was found, it only counts if the same build still answers under
    // the same UID: a driver reloading mid-check proves nothing either way.
    OstrelDriverBuildIdentity second{};
    // Read back in reverse order, identity and then UID, so the two UID readings enclose the rest
    // of the check. Both are stored before being tested, so the UID is read again even when the
    // identity fails.
    const bool identityAgain =
        inspectBuildIdentity(port, device, second, continuation) == LiveABIStatus::compatible;
    const bool uidAgain =
        inspectUID(port, device, expectedUID, continuation) == LiveABIStatus::compatible;
    // The whole identity record is compared, not just the contract ID, so another build with the
    // same contract is noticed too. If a contractMismatch was found but the record then changed,
    // the caller gets identityChanged, a transient status, instead of a lasting verdict.
    if (!identityAgain || !uidAgain || std::memcmp(&first, &second, sizeof first) != 0) {
      return LiveABIStatus::identityChanged;
    }
    return result;
  } catch (const std::exception&) {
    return LiveABIStatus::identityChanged;
  }
}

OSStatus writeEngineControl(CoreAudioPort& port, ObjectID device,
                            const CREngineControl& control, HALReadContinuation continuation) {
  // The record is judged before any hardware call, so a bad one causes no traffic at all.
  if (device == simaudio::kUnknownObject || !validEngineControl(control)) {
    return kIllegalOperation;
  }
  try {
    return writeRecord(port, device, selector::kEngineControl, &control, sizeof control,
                       continuation, nullptr);
  } catch (const std::exception&) {
    return kUnspecified;
  }
}

OSStatus writeGuardedOutputScalar(CoreAudioPort& port, ObjectID device,
                                  const OstrelGuardedOutputScalar& scalar,
                                  HALReadContinuation continuation, bool* attempted) {
  // Cleared before the checks, so a refused record also reports that nothing was set.
  if (attempted != nullptr) *attempted = false;
  if (device == simaudio::kUnknownObject || !validGuardedOutputScalar(scalar)) {
    return kIllegalOperation;
  }
  try {
    return writeRecord(port, device, selector::kGuardedScalar, &scalar, sizeof scalar, continuation,
                       attempted);
  } catch (const std::exception&) {
    // The flag keeps what writeRecord left in it: if it is true here, the exception came during
    // the set call, and whether the level took effect is unknown.
    return kUnspecified;
  }
}

}  // namespace ostrel::audio
