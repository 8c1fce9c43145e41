// A save panel that runs without blocking: it is shown, the caller carries on,
// and the completion runs on the main thread once the user saved or
// cancelled. Qt's own (non-native) file dialog. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Graphics.h"

namespace ostrel::ui {

struct SavePanelOptions {
  std::string title;
  std::string message;        // shown under the file list
  std::string prompt;         // the save button's title; empty: the default
  std::string directory;      // where it opens; empty: the current folder
  std::string suggestedName;  // the proposed file name
  // A name filter such as "Plain text (*.txt)" and the suffix added to a name
  // without one; empty: any file.
  std::string nameFilter;
  std::string defaultSuffix;
};

class SavePanel {
 public:
  explicit SavePanel(SavePanelOptions options);
  ~SavePanel();
  SavePanel(const SavePanel&) = delete;
  SavePanel& operator=(const SavePanel&) = delete;

  // The panel's size now (before it shows: the size it will show at).
  Size size() const;
  Rect frame() const;
  void setFrameOrigin(Point origin);
  bool isVisible() const;
  // Shows the panel; `completion` runs once with the chosen path, or nothing
  // when cancelled or closed. The panel hides itself before it runs.
  void begin(std::function<void(std::optional<std::string>)> completion);
  // Ends it as the user would: saving to `path` or cancelling.
  void save(const std::string& path);
  void cancel();
  // The panel shown now (the latest begun and still visible); null when none.
  static SavePanel* current();
  // The panel's picture as it shows.
  Image render() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::ui
