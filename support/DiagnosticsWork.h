// The application store's background work: system-load sampling and the
// crash-report scan, wired to the store through its HistoryAccess seam.
#pragma once

#include <memory>

#include "support/BackgroundWork.h"
#include "support/CrashCollection.h"
#include "support/SystemSampling.h"

namespace ostrel::support {

// `history` must outlive the result; `sources` replaces the machine's
// readings in tests.
std::unique_ptr<BackgroundWork> makeDiagnosticsWork(HistoryAccess& history,
                                                    const BackgroundDiagnostics& background,
                                                    SamplingSources sources = {});

// The fingerprints of the stored crash records other than scan summaries seen
// in the 24 hours before `now1970`, newest first, at most 512 (throws the
// store's DatabaseError).
std::vector<std::string> storedCrashFingerprints(HistoryAccess& history, double now1970);

}  // namespace ostrel::support
