// The update notice panel: a short, non-modal notice in the middle of the
// screen with the status area: icon, title and subtitle, a card with a heading
// and notes (bullet lists, scrolling when long), and two buttons. It never
// takes focus by itself, fades in, stays 12 s (longer while the pointer rests
// on it) and fades out. The texts arrive ready-made; this only lays them out.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/KeyPanel.h"
#include "platform/ui/Layout.h"
#include "platform/ui/Window.h"

namespace ostrel::updates {

// Layout (points) and times (seconds) of the notice.
inline constexpr double kNoticePanelWidth = 440;
inline constexpr double kNoticeContentWidth = 392;
inline constexpr ui::EdgeInsets kNoticeMargins{24, 24, 20, 24};
inline constexpr double kNoticeIconSize = 56;
inline constexpr double kNoticeIconGap = 16;
inline constexpr double kNoticeHeaderTextWidth = 320;
inline constexpr ui::EdgeInsets kNoticeCardMargins{14, 16, 14, 16};
inline constexpr double kNoticeNotesWidth = 360;
inline constexpr double kNoticeBulletWidth = 14;
inline constexpr double kNoticeBulletTextWidth = 346;
inline constexpr double kNoticeNotesHeightLimit = 220;
inline constexpr double kNoticeRootSpacing = 18;
inline constexpr double kNoticeCardSpacing = 10;
inline constexpr double kNoticeHeaderTextSpacing = 4;
inline constexpr double kNoticeNotesLineSpacing = 3;
inline constexpr double kNoticeButtonSpacing = 8;
inline constexpr double kNoticeCornerRadius = 12;
inline constexpr double kNoticeCardBorder = 0.5;
inline constexpr double kNoticeFadeInSeconds = 0.2;
inline constexpr double kNoticeHoldSeconds = 12;
inline constexpr double kNoticeRestRecheckSeconds = 1;
inline constexpr double kNoticeFadeOutSeconds = 0.27;

// The texts of one notice; subtitle, heading and notes may be empty.
struct CRUpdateNoticeContent {
  bool rightToLeft = false;
  std::string title;
  std::string subtitle;
  std::string heading;
  std::string notes;
  std::string laterTitle;
  std::string updateTitle;
};

// One row of the notes: a bullet item or a plain line, trimmed.
struct NoticeNoteLine {
  bool bullet = false;
  std::string text;
  bool operator==(const NoticeNoteLine&) const = default;
};
// The notes split at line breaks, each line trimmed, empty ones skipped; a
// line starting with "• " or "•\t" becomes a bullet item of the rest.
std::vector<NoticeNoteLine> noticeNoteLines(const std::string& notes);

// The window frame: 440 wide, `height` high, centred on the first screen's
// visible frame (else the main screen's; a zero frame without any).
ui::Rect noticeFrame(const std::vector<ui::Screen>& screens, const std::optional<ui::Screen>& main,
                     double height);

// The hold and generation rules of the notice, without windows or timers.
class NoticeHold {
 public:
  enum class Next { Nothing, Hold, Dismiss };
  struct Step {
    Next next = Next::Nothing;
    double seconds = 0;  // for Hold
  };
  // A show: a new generation, no rest seen; hold 12 s.
  Step shown();
  // The hold timer ended while the window is visible.
  Step holdEnded(bool pointerInsideFrame);
  // The pointer entered (true) or left the panel while presenting.
  Step pointerInside(bool inside);
  // A dismissal: the generation its fade-out must still find at its end.
  std::uint64_t dismissed() { return ++generation_; }
  std::uint64_t generation() const { return generation_; }
  bool pointerRested() const { return pointerRested_; }

 private:
  std::uint64_t generation_ = 0;
  bool pointerRested_ = false;
};

// What the update offer needs of a notice panel; tests fake it.
class NoticeSurface {
 public:
  virtual ~NoticeSurface() = default;
  virtual void showContent(const CRUpdateNoticeContent& content, std::function<void()> onUpdate) = 0;
  virtual void dismiss() = 0;
  virtual bool isPresenting() const = 0;
  // The quit path: the window goes away at once.
  virtual void orderOutPanel() = 0;
};

// The notes' scrolling document view.
class CRUpdateNoticeFlippedView : public ui::View {
 public:
  bool isFlipped() const { return true; }
};

// The root view: reports the pointer entering and leaving.
class CRUpdateNoticeHoverView : public ui::HoverView {
 public:
  void setHoverChangedBlock(std::function<void(bool)> changed) { setHoverChanged(std::move(changed)); }
};

struct NoticePanelPorts {
  // Timers and fades; null: the default clock.
  std::shared_ptr<dispatch::Clock> clock;
  // The screens, the one with the status area first; empty: ui::screens().
  std::function<std::vector<ui::Screen>()> screens;
  // Draws the application icon into a square of the given size; empty: a plain mark.
  std::function<void(ui::Graphics&, ui::Size)> drawIcon;
};

class CRUpdateNoticePanel : public NoticeSurface,
                            public std::enable_shared_from_this<CRUpdateNoticePanel> {
 public:
  static std::shared_ptr<CRUpdateNoticePanel> create(NoticePanelPorts ports = {});
  ~CRUpdateNoticePanel() override;

  // Shows the notice, or replaces the one showing.
  void showContent(const CRUpdateNoticeContent& content, std::function<void()> onUpdate) override;
  // Fades it out; nothing when it is not visible.
  void dismiss() override;
  // The window exists and is visible (also while fading out).
  bool isPresenting() const override;
  void orderOutPanel() override;
  // The window; null before the first show.
  ui::KeyPanel* panel() const { return panel_.get(); }

  void laterPressed();
  // Dismisses, then runs the update action (which stays set).
  void updatePressed();
  void pointerInside(bool inside);
  void scheduleHoldAfter(double seconds);
  void holdEnded();

  // Builders.
  std::unique_ptr<ui::KeyPanel> makePanel();
  std::shared_ptr<CRUpdateNoticeHoverView> rootFor(const CRUpdateNoticeContent& content);
  std::shared_ptr<ui::BoxStack> headerFor(const CRUpdateNoticeContent& content, double width);
  std::shared_ptr<ui::View> cardFor(const CRUpdateNoticeContent& content, double width);
  std::shared_ptr<ui::View> notesAreaFor(const CRUpdateNoticeContent& content, double width);
  std::shared_ptr<ui::BoxStack> buttonsFor(const CRUpdateNoticeContent& content);

  // For tests and pictures.
  const NoticeHold& hold() const { return hold_; }
  bool holdTimerPending() const { return holdTimer_ && holdTimer_->isValid(); }
  ui::PushButton* laterButton() const { return laterButton_; }
  ui::PushButton* updateButton() const { return updateButton_; }
  CRUpdateNoticeHoverView* root() const { return root_.get(); }

 private:
  explicit CRUpdateNoticePanel(NoticePanelPorts ports);
  void fadeTo(double alpha, double seconds, std::function<void()> done);

  NoticePanelPorts ports_;
  std::unique_ptr<ui::RunLoopTimer> holdTimer_;
  std::function<void()> onUpdate_;
  NoticeHold hold_;
  std::unique_ptr<ui::KeyPanel> panel_;
  std::shared_ptr<CRUpdateNoticeHoverView> root_;
  std::shared_ptr<ui::Animation> fade_;
  ui::PushButton* laterButton_ = nullptr;
  ui::PushButton* updateButton_ = nullptr;
};

}  // namespace ostrel::updates
