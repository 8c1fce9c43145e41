/*
 * Records a failed uninstall as a small session of its own in a diagnostics store. The start event
 * enters through the store's constructor and the end event, which carries the error number,
 * through the final flush. That flush's result is the answer given to the caller.
 */
#include "uninstallworker/FailureRecord.h"

#include <chrono>

#include "platform/cf/Uuid.h"
#include "platform/cf/Value.h"
#include "platform/fs/Paths.h"
#include "support/EventRecord.h"
#include "support/Store.h"

namespace ostrel::uninstallworker {
namespace {

cf::Value now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return cf::Value::dateFrom1970(std::chrono::duration<double>(since).count());
}

}  // namespace

std::string historyFolder() {
  const std::string support = fs::applicationSupportFolder();
  // An empty support folder has to stay empty, since appending to it would give the absolute path
  // "/Corvale/Diagnostics".
  return support.empty() ? std::string() : support + "/Corvale/Diagnostics";
}

}  // namespace ostrel::uninstallworker

bool persistDetachedUninstallFailure(std::int64_t errorNumber, const std::string& folder) {
  using namespace ostrel;
  const std::string where = folder.empty() ? uninstallworker::historyFolder() : folder;
  if (where.empty()) return false;
  cf::Dictionary start{
      {"date", uninstallworker::now()},
      {"sessionId", cf::Value::string(cf::Uuid::generate().text())},
      {"sessionSequence", cf::Value::integer(1)},
      {"eventSequence", cf::Value::integer(1)},
      {"kind", cf::Value::string(support::kKindSessionStart)},
      {"message", cf::Value::string(uninstallworker::kDiagnosticSessionMessage)},
  };
  support::Store store(where, cf::Value::dictionary(start), cf::Value::array({}),
                              cf::Value::array({}), support::BackgroundDiagnostics{false, {}});
  // Starting from a copy keeps sessionId and sessionSequence equal in both events, which ties them
  // together. eventSequence goes from 1 to 2, and the date is taken again.
  cf::Dictionary end = start;
  end["date"] = uninstallworker::now();
  end["eventSequence"] = cf::Value::integer(2);
  end["kind"] = cf::Value::string(support::kKindSessionEnd);
  end["message"] = cf::Value::string("Uninstall failed after app exit: AppleScript code=" +
                                     std::to_string(errorNumber));
  return store.flushForExit({cf::Value::dictionary(end)}, {}, {}, 250);
}
