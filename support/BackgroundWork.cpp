/*
 * Passes the store's request for background work straight to makeDiagnosticsWork, with the same
 * history and settings.
 */
#include "support/BackgroundWork.h"

#include "support/DiagnosticsWork.h"

namespace ostrel::support {

std::unique_ptr<BackgroundWork> makeBackgroundWork(HistoryAccess& history,
                                                   const BackgroundDiagnostics& background) {
  return makeDiagnosticsWork(history, background);
}

}  // namespace ostrel::support
