// Strict reads and writes of the companion driver's custom properties, and the
// live interface check that proves the device is the expected driver build.
// Every read demands the exact property size, value type, byte length and a
// record that passes its rule; every write re-checks the record and the
// property before anything is sent. Nothing here keeps state or throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/DriverRecords.h"
#include "audio/Port.h"

namespace ostrel::audio {

// Asked before every hardware call of a read or write and once more after a
// successful read; false stops the operation with that step's failure result.
// A default-constructed continuation (no function) always proceeds.
struct HALReadContinuation {
  void* context = nullptr;
  bool (*proceed)(void* context) = nullptr;
};

// Outcome of a strict record read or string comparison.
enum class ExactCFDataReadStatus : std::uint8_t {
  valid = 0,       // read and valid; the output was written (string: equal)
  readFailed = 1,  // not readable, or the continuation stopped it
  invalid = 2,     // wrong size, no object, wrong type or length, rule broken (string: different)
};

// Outcome of inspectStrictLiveABI and its parts.
enum class LiveABIStatus : std::uint8_t {
  compatible = 1,
  uidUnreadable = 2,  // also device 0 or an empty expected UID
  uidMismatch = 3,
  identityChanged = 4,  // identity or UID changed or unreadable on the second reading
  badExpectedContract = 5,
  declarationsAbsent = 6,
  declarationsSizeUnreadable = 7,
  declarationsWrongSize = 8,
  declarationsUnreadable = 9,
  declarationsShortRead = 10,
  declarationsWrong = 11,
  buildIdentityUnreadable = 12,
  buildIdentityInvalid = 13,
  contractMismatch = 14,
  clientSafetyUnreadable = 15,
  clientSafetyInvalid = 16,
  sourceActivityUnreadable = 17,
  sourceActivityInvalid = 18,
  volumeStateUnreadable = 19,
  volumeStateInvalid = 20,
  guardedScalarUnreadable = 21,
  guardedScalarInvalid = 22,
  guardedScalarSettableUnknown = 23,
  guardedScalarNotSettable = 24,
};

// Statuses that may pass while the driver loads or changes, as opposed to proof
// of an incompatible driver.
bool isTransient(LiveABIStatus status);

// A custom property of the driver's device: scope 'glob', element 0.
constexpr PropertyAddress customAddress(std::uint32_t selector) {
  return PropertyAddress{selector, simaudio::scope::kGlobal, simaudio::kMainElement};
}

// Compares the string property at `address` with `expected`, exactly and
// case-sensitively: valid (equal), readFailed, or invalid (different or unusable).
ExactCFDataReadStatus readExactCFStringMatch(CoreAudioPort& port, ObjectID device,
                                             const PropertyAddress& address,
                                             std::string_view expected,
                                             HALReadContinuation continuation = {});

namespace detail {
bool proceed(const HALReadContinuation& continuation);
// Reads one data value of exactly `size` bytes into `buffer` (continuation asked
// before the read only).
ExactCFDataReadStatus readCFDataBytes(CoreAudioPort& port, ObjectID device,
                                      const PropertyAddress& address, void* buffer,
                                      std::size_t size, const HALReadContinuation& continuation);
}  // namespace detail

// Reads one record carried as a data value of exactly sizeof(Record) bytes that
// passes `Valid`; `out` is written only on `valid`.
template <typename Record, bool (*Valid)(const Record&)>
ExactCFDataReadStatus readExactCFDataPayload(CoreAudioPort& port, ObjectID device,
                                             const PropertyAddress& address, Record& out,
                                             HALReadContinuation continuation = {}) {
  Record local{};
  const ExactCFDataReadStatus read =
      detail::readCFDataBytes(port, device, address, &local, sizeof(Record), continuation);
  if (read != ExactCFDataReadStatus::valid) return read;
  if (!Valid(local)) return ExactCFDataReadStatus::invalid;
  if (!detail::proceed(continuation)) return ExactCFDataReadStatus::readFailed;
  out = local;
  return ExactCFDataReadStatus::valid;
}

// Converts a source-activity data value (version 1, 2 or 3) to the held form;
// `out` is zeroed first and stays zero when the value is rejected.
bool copySourceActivitySnapshot(const void* cfData, OstrelSourceActivitySnapshotV3& out);

// Reads 'CRsa': valid, readFailed (absent or not readable) or invalid; `out` is
// zeroed first.
ExactCFDataReadStatus inspectSourceActivitySnapshot(CoreAudioPort& port, ObjectID device,
                                                    OstrelSourceActivitySnapshotV3& out,
                                                    HALReadContinuation continuation = {});

// True when the nine entries declare exactly the nine required custom properties,
// each as a property list with no qualifier, in any order.
bool validRequiredCustomPropertyDeclarations(
    const std::array<AudioServerPlugInCustomPropertyInfo, kRequiredCustomPropertyCount>& entries);

// Checks 'cust': compatible, or declarationsAbsent to declarationsWrong.
LiveABIStatus inspectCustomPropertyDeclarations(CoreAudioPort& port, ObjectID device,
                                                HALReadContinuation continuation = {});

// Checks 'CRcl', 'CRsa', 'CRvs', 'CRgs' and that 'CRgs' is settable: compatible,
// or clientSafetyUnreadable to guardedScalarNotSettable.
LiveABIStatus inspectDriverRuntimeProperties(CoreAudioPort& port, ObjectID device,
                                             HALReadContinuation continuation = {});

// Proves that `device` is the expected driver build with its full custom-property
// interface, and that neither its identity nor its UID changed during the check.
LiveABIStatus inspectStrictLiveABI(CoreAudioPort& port, ObjectID device,
                                   std::string_view expectedContractID,
                                   std::string_view expectedUID,
                                   HALReadContinuation continuation = {});

// Writes a control record to 'CRen' after checking it and the property; 'nope'
// for a refused record, stopped write or unsettable property, 'who?' when
// absent, '!siz' for a wrong size, 'what' when no value could be built;
// otherwise the hardware's status.
OSStatus writeEngineControl(CoreAudioPort& port, ObjectID device,
                            const CREngineControl& control, HALReadContinuation continuation = {});

// Writes a guarded level to 'CRgs' with the same checks; `attempted` (if given)
// tells whether the property was set at all.
OSStatus writeGuardedOutputScalar(CoreAudioPort& port, ObjectID device,
                                  const OstrelGuardedOutputScalar& scalar,
                                  HALReadContinuation continuation = {}, bool* attempted = nullptr);

}  // namespace ostrel::audio
