/*
 * Accepts a value as a crash record when both its identity and its details check out, and copies
 * the five known keys into a fresh dictionary, so any further member of the input is dropped.
 */
#include "support/CrashRecord.h"

#include "support/CrashDetails.h"
#include "support/DiagnosticRecord.h"

namespace ostrel::support {

std::optional<cf::Value> canonicalCrashRecord(const cf::Value& value) {
  if (!value.is(cf::Type::Dictionary)) return std::nullopt;
  const auto identity = diagnosticIdentity(value, "recordSequence");
  const cf::Value* detailsValue = value.find("details");
  if (!identity || detailsValue == nullptr) return std::nullopt;
  auto details = support::canonicalDetails(*detailsValue);
  if (!details) return std::nullopt;

  cf::Dictionary out;
  for (const char* key : {"date", "sessionId", "sessionSequence"}) out[key] = *identity->find(key);
  // The identity carries the sequence as eventSequence; the record renames it.
  out["recordSequence"] = *identity->find("eventSequence");
  out["details"] = std::move(*details);
  return cf::Value::dictionary(std::move(out));
}

}  // namespace ostrel::support
