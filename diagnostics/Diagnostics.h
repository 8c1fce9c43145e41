// The application's diagnostics for one run (one session): opens the session
// in the private support history, stores every controller event there with the
// driver's engine statistics as evidence lines, closes the session at quit,
// and serves the support report and its self-test.
#pragma once

#include <memory>
#include <string>

#include "controller/Types.h"

namespace ostrel::diagnostics {

// Test seams (the store's clocks and background work): DiagnosticsTesting.h.
struct DiagnosticsEnvironment;

class Diagnostics {
 public:
  // Opens the session in the history folder `historyFolder` (an absolute
  // path); `bundleClass` is the running bundle's class text. Never throws:
  // without a usable queue or store, events are dropped and `finish` does
  // nothing.
  Diagnostics(std::string historyFolder, std::string bundleClass);
  Diagnostics(std::string historyFolder, std::string bundleClass,
              const DiagnosticsEnvironment& environment);
  // Waits for posted events to reach the store, then releases it.
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Any thread, never waits for the store: formats the event here and posts
  // its message and evidence lines as consecutive "route" events.
  void record(const controller::Event& event);

  // Main thread, once, at quit: after every earlier event, stores the
  // "session-end" event and waits at most 250 ms for the history.
  void finish();

  // The plain-text support report for `view`.
  std::string report(const controller::View& view);

  // Renders a report from built-in sample data; true when it passes.
  static bool selfTest();

  struct Impl;

 private:
  friend struct DiagnosticsTestAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::diagnostics
