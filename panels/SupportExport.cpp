// Saving the support report: the gate, the builder and the save panel at
// once, the writer after the user chose, the outcome in the status line.
#include <cstdio>
#include <exception>

#include "common/Localization.h"
#include "panels/AboutPanel.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"
#include "platform/ui/Application.h"
#include "platform/ui/SavePanel.h"

namespace ostrel::panels {

namespace {

// A keyed text (always found: the default stands in).
std::string keyed(const std::optional<std::string>& text) { return text.value_or(std::string()); }

constexpr const char* kSavePanelMessage =
    "The report is created locally and contains minimized technical diagnostics, including bounded "
    "bundle IDs of active audio apps and installed HAL audio plug-ins. It contains no audio, PIDs, "
    "paths or raw system logs, and Corvale performs no upload. A cloud-synced save location may "
    "still transfer it. Review the editable file before sharing.";

// Writes the prepared text to `path`; false for anything short of a complete file.
bool writeReport(const PreparedReport& prepared, const std::string& path) {
  // The text may only be read once the builder has signalled, so callers wait on the semaphore
  // first.
  if (!prepared.ready) return false;
  const std::optional<std::string> text = nsString(prepared.text);
  if (!text || path.empty()) return false;
  fs::ReplaceOptions options;
  // Only the owner may read or write the finished report.
  options.mode = 0600;
  options.temporaryInfix = ".Corvale.tmp.";
  options.requireOwnRegularFile = true;
  return fs::replaceFileAtomically(path, *text, options).ok();
}

}  // namespace

void AboutPanel::saveSupportReportFromAbout() { exportSupportReport(); }

// Does nothing until the content has been built. The label hides when its text is empty, so each
// change can alter the content's height and needs a new fit.
void AboutPanel::setSupportStatus(const std::string& value) {
  if (!aboutSupportStatus_) return;
  aboutSupportStatus_->setStringValue(value);
  fitContent();
}

// Claims the gate, then starts the builder in the background and posts the save panel to the main
// queue, so the report is built while the user picks a place. From here each way out has to pass
// through releaseSupportExportGate, or later exports would be refused.
void AboutPanel::exportSupportReport() {
  std::uint8_t idle = 0;
  if (!supportExportGate_.compare_exchange_strong(idle, 1)) {
    setSupportStatus(keyed(CRLKey("SupportReportAlreadyRunning", "A support report is already being created.")));
    return;
  }
  if (aboutSaveSupportButton_) aboutSaveSupportButton_->setEnabled(false);

  const std::optional<ui::Rect> card = host_.statusCardWindowFrame();
  const std::optional<ui::Rect> item = host_.statusItemWindowFrame();
  // The open card wins over the status item; with neither, the rectangle stays empty. The screen
  // is looked up in the same order, then falls back to the main screen and finally to a fixed 1440
  // by 900 frame.
  const ui::Rect anchor = card ? *card : (item ? *item : ui::Rect{});
  std::optional<ui::Screen> screen;
  if (!anchor.isEmpty()) screen = screenContaining(anchor);
  if (!screen && item) screen = screenContaining(*item);
  if (!screen) screen = ui::mainScreen();
  const ui::Rect visibleFrame = screen ? screen->visibleFrame : ui::Rect{0, 0, 1440, 900};

  // Must come after the frames are read, because the card has no frame once the menu is closed.
  host_.cancelMenuTracking();
  // Taken here on the main thread and copied into the builder's block, so the background work
  // never calls the host.
  const controller::View view = host_.lastSnapshotView().value_or(controller::View{});
  auto prepared = std::make_shared<PreparedReport>();

  // The diagnostics live until exit; the builder reads nothing else of ours.
  diagnostics::Diagnostics* diagnostics = host_.diagnostics();
  auto build = export_.buildReport;
  dispatch::Queue::global(dispatch::Priority::UserInitiated)->async([prepared, diagnostics, view, build] {
    // What the builder throws the queue logs; the writer hears the end either way, not ready.
    struct SignalAtEnd {
      PreparedReport& report;
      ~SignalAtEnd() { report.semaphore.signal(); }
    } signal{*prepared};
    // Without diagnostics the text stays empty and `ready` false, which ends as a failed save.
    if (diagnostics) prepared->text = build(*diagnostics, view);
    prepared->ready = !prepared->text.empty();
  });

  std::weak_ptr<bool> alive = alive_;
  dispatch::Queue::main()->async([this, alive, prepared, visibleFrame, anchor] {
    if (alive.lock()) askForSupportReportTarget(prepared, visibleFrame, anchor);
  });
}

void AboutPanel::askForSupportReportTarget(std::shared_ptr<PreparedReport> prepared, ui::Rect visibleFrame,
                                           ui::Rect anchor) {
  ui::SavePanelOptions options;
  options.title = CRL("Save Corvale Support Report");
  options.message = CRL(kSavePanelMessage);
  options.prompt = CRL("Save Report");
  options.directory = fs::downloadsFolder();
  options.suggestedName = supportReportFileName(std::chrono::system_clock::now());
  options.nameFilter = "Plain text (*.txt)";
  options.defaultSuffix = "txt";
  supportSavePanel_ = std::make_unique<ui::SavePanel>(options);
  ui::SavePanel* savePanel = supportSavePanel_.get();
  savePanel->setFrameOrigin(supportSavePanelOrigin(savePanel->size(), visibleFrame, anchor));

  std::weak_ptr<bool> alive = alive_;
  const auto wait = export_.reportWait;
  const std::shared_ptr<dispatch::Clock> clock = export_.clock;
  savePanel->begin([this, alive, prepared, wait, clock](std::optional<std::string> path) {
    if (!alive.lock()) return;
    supportSavePanel_.reset();
    // No path means the user cancelled, so the gate opens at once and nothing is written.
    if (!path) {
      // A builder still running finishes and its result is dropped.
      releaseSupportExportGate();
      setSupportStatus("");
      return;
    }
    cancelClearSupportSavedStatus();
    setSupportStatus(keyed(CRLKey("SupportReportPreparing", "Preparing a local support report …")));
    // The wait can last as long as `reportWait`, 120 seconds by default, so it must not block the
    // main thread.
    dispatch::Queue::global(dispatch::Priority::UserInitiated)->async([this, alive, prepared, wait, clock,
                                                                       target = *path] {
      bool saved = false;
      // A builder that never signals must not hold the gate for the rest of the run.
      if (prepared->semaphore.waitFor(wait, *clock)) {
        try {
          saved = writeReport(*prepared, target);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "support report not written: %s\n", error.what());
        }
      }
      dispatch::Queue::main()->async([this, alive, saved] {
        if (alive.lock()) finishSupportExport(saved);
      });
    });
  });
  // Placed again once shown, at the size it took then.
  dispatch::Queue::main()->async([this, alive, savePanel, visibleFrame, anchor] {
    // The pointer comparison comes before any use of `savePanel`, because the callback may already
    // have destroyed that panel.
    if (!alive.lock() || supportSavePanel_.get() != savePanel || !savePanel->isVisible()) return;
    savePanel->setFrameOrigin(supportSavePanelOrigin(savePanel->size(), visibleFrame, anchor));
  });
}

void AboutPanel::finishSupportExport(bool saved) {
  // Opened before the timed clear is set up, as clearSupportSavedStatus leaves the text alone
  // while the gate is held.
  releaseSupportExportGate();
  cancelClearSupportSavedStatus();
  if (saved) {
    setSupportStatus(keyed(CRLKey("SupportReportSaved", "Report saved")));
    // Marks the line as the success text, the only one the timer may wipe; a failure message stays
    // until another status replaces it.
    aboutSupportSavedShown_ = true;
    scheduleClearSupportSavedStatus();
    return;
  }
  aboutSupportSavedShown_ = false;
  setSupportStatus(keyed(CRLKey("SupportReportSaveFailed", "The support report could not be saved.")));
}

void AboutPanel::releaseSupportExportGate() {
  supportExportGate_.store(0);
  if (aboutSaveSupportButton_) aboutSaveSupportButton_->setEnabled(true);
}

void AboutPanel::clearSupportSavedStatus() {
  clearSupportSavedTimer_.reset();
  // A running export owns the status line. If a report was saved at 0 s and a new export still has
  // its save panel open at 7 s, the timer leaves the line untouched.
  if (supportExportGate_.load() != 0) return;
  if (aboutSupportSavedShown_) {
    setSupportStatus("");
    aboutSupportSavedShown_ = false;
  }
}

void AboutPanel::cancelClearSupportSavedStatus() { clearSupportSavedTimer_.reset(); }

void AboutPanel::scheduleClearSupportSavedStatus() {
  std::weak_ptr<bool> alive = alive_;
  // Assigning replaces a timer still pending, so at most one clear is waiting.
  clearSupportSavedTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Default, export_.savedStatusDuration, std::chrono::milliseconds(0),
      [this, alive] {
        if (alive.lock()) clearSupportSavedStatus();
      },
      export_.clock);
}

}  // namespace ostrel::panels
