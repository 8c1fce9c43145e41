/*
 * Shows an update notice in a floating panel, and removes it when its hold time runs out or a
 * button is pressed. showContent builds the view tree from header, card and buttons, places the
 * panel, then starts the fade-in and the hold timer. NoticeHold only decides and the panel acts: a
 * Hold step restarts holdTimer_, a Dismiss step starts the fade-out. Timer, button and hover
 * callbacks hold weak pointers, so none of them keeps the notice alive. A generation number links
 * each fade-out to the showing it belongs to.
 */
#include "updates/NoticePanel.h"

#include <chrono>
#include <cmath>

#include "platform/ui/WindowInput.h"

namespace ostrel::updates {

namespace {

constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022

// Length of the white-space character at the start of `s` (0 when none).
std::size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  // LF and CR are left out because splitLines has already cut the text there.
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f') return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    // The table's entries are two or three bytes long, which is why spaceBefore tries tails of up
    // to three bytes.
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Length of the white-space character that ends `s` (0 when none).
std::size_t spaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    // The space must fill the whole tail. For "a b" the two-byte tail " b" begins with a space of
    // length 1, not 2, so nothing is trimmed.
    if (spaceAt(tail) == n) return n;
  }
  return 0;
}

std::string trimmed(std::string_view s) {
  while (std::size_t n = spaceAt(s)) s.remove_prefix(n);
  while (std::size_t n = spaceBefore(s)) s.remove_suffix(n);
  return std::string(s);
}

// The lines of `text`, broken at LF, CR, CR LF and the Unicode line and paragraph separators.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The pieces are views into `text` and must not outlive it.
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    // CR LF counts as one break, so it makes no empty line in between. Near the end substr returns
    // fewer than three bytes, and the separator comparisons then simply fail.
    std::size_t breakLength = 0;
    if (text[i] == '\n') breakLength = 1;
    else if (text[i] == '\r') breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") breakLength = 3;
    if (breakLength == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  // The rest is added even when empty, so "a\n" gives "a" and "", and an empty text gives one
  // empty line. noticeNoteLines drops the empty ones.
  lines.push_back(text.substr(start));
  return lines;
}

// Arranged at exactly this width (a wrapping label wraps there).
ui::Arrangement ofWidth(double width) {
  ui::Arrangement a;
  a.width = width;
  return a;
}

// Arranged at the size the view already has.
ui::Arrangement asFramed(const ui::View& view) {
  return ui::Arrangement::fixed(view.frame().width, view.frame().height);
}

std::chrono::milliseconds millis(double seconds) {
  // Rounds instead of truncating, so a product that lands just below a whole number in binary does
  // not lose a millisecond.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

std::shared_ptr<ui::Label> noticeLabel(const std::string& text, ui::SemanticColor color,
                                       bool rightToLeft, double pointSize, ui::FontWeight weight) {
  auto label = ui::paragraphLabel(text);
  label->setFont(ui::Font::system(pointSize, weight));
  // The notice always has the light appearance, whatever the system's.
  label->setTextColor(ui::semanticColor(color, ui::Appearance::Light));
  label->setRightToLeft(rightToLeft);
  return label;
}

// The popover material behind everything: a light, nearly opaque rounded sheet.
class NoticeMaterialView : public ui::View {
 protected:
  void draw(ui::Graphics& g) override {
    const ui::Rect b = bounds();
    g.fillRoundedRect(b, kNoticeCornerRadius, {0.965, 0.965, 0.97, 0.97});
    // The inset is half the line width of 0.5, which keeps a stroke centred on its path within the
    // bounds.
    g.strokeRoundedRect(b.inset(0.25, 0.25), kNoticeCornerRadius, {0, 0, 0, 0.12}, 0.5);
  }
};

// The card: white, rounded, with a hairline border in the separator colour.
class NoticeCardView : public ui::View {
 protected:
  void draw(ui::Graphics& g) override {
    const ui::Rect b = bounds();
    g.fillRoundedRect(b, kNoticeCornerRadius, {1, 1, 1, 1});
    const ui::Color border = ui::semanticColor(ui::SemanticColor::Separator, ui::Appearance::Light);
    g.strokeRoundedRect(b.inset(kNoticeCardBorder / 2, kNoticeCardBorder / 2), kNoticeCornerRadius,
                        border.withAlpha(0.55), kNoticeCardBorder);
  }
};

// A plain mark when the application gives no icon: three rising bars on a rounded tile.
void drawPlainIcon(ui::Graphics& g, ui::Size size) {
  // The mark is designed on a grid of 56 units and scaled by the width alone, so it expects a
  // square: width 28 gives k = 0.5.
  const double k = size.width / 56;
  g.fillRoundedRect({3 * k, 3 * k, 50 * k, 50 * k}, 11 * k, {0.86, 0.92, 0.98, 1});
  const ui::Color bar{0.039, 0.518, 1.0, 1};
  const double heights[] = {14, 24, 34};
  for (int i = 0; i < 3; ++i) {
    const double h = heights[i] * k;
    // The bars share a base at 45 and grow upwards by subtracting their height: at k = 1 their
    // tops lie at 31, 21 and 11, their left edges at 12, 24.5 and 37, and their opacity rises
    // 0.48, 0.74, 1.
    g.fillRoundedRect({(12 + 12.5 * i) * k, 45 * k - h, 8.5 * k, h}, 4 * k,
                      bar.withAlpha(0.48 + 0.26 * i));
  }
}

}  // namespace

// Blank lines vanish. A line is a bullet only if the mark is followed by a space or tab; otherwise
// the mark stays in the plain text.
std::vector<NoticeNoteLine> noticeNoteLines(const std::string& notes) {
  std::vector<NoticeNoteLine> out;
  for (std::string_view raw : splitLines(notes)) {
    std::string line = trimmed(raw);
    if (line.empty()) continue;
    const std::string_view view = line;
    // The size test guards the index that follows it. As the line is already trimmed, a lone mark
    // has nothing behind it and stays plain, so a bullet's text is never empty.
    if (view.starts_with(kBullet) && view.size() > kBullet.size() &&
        (view[kBullet.size()] == ' ' || view[kBullet.size()] == '\t')) {
      out.push_back({true, trimmed(view.substr(kBullet.size()))});
    } else {
      out.push_back({false, std::move(line)});
    }
  }
  return out;
}

// Centres on the first screen of the list and uses `main` only when the list is empty. The origin
// is rounded to whole coordinates: a visible area from 0 to 900 and a height of 301 give 299.5,
// rounded to 300.
ui::Rect noticeFrame(const std::vector<ui::Screen>& screens, const std::optional<ui::Screen>& main,
                     double height) {
  ui::Rect visible;
  if (!screens.empty()) visible = screens.front().visibleFrame;
  else if (main) visible = main->visibleFrame;
  const double cx = visible.x + visible.width / 2, cy = visible.y + visible.height / 2;
  return {std::round(cx - kNoticePanelWidth / 2), std::round(cy - height / 2), kNoticePanelWidth, height};
}

// NoticeHold

NoticeHold::Step NoticeHold::shown() {
  // Makes the number captured by an earlier dismissal stale, so that dismissal's completion cannot
  // hide the notice now being shown.
  ++generation_;
  pointerRested_ = false;
  return {Next::Hold, kNoticeHoldSeconds};
}

// A pointer on the notice puts off dismissal through short rechecks. Once it has gone, one full
// hold is granted and the mark cleared, so the next expiry with the pointer still away dismisses.
NoticeHold::Step NoticeHold::holdEnded(bool pointerInsideFrame) {
  if (pointerInsideFrame) {
    pointerRested_ = true;
    return {Next::Hold, kNoticeRestRecheckSeconds};
  }
  if (pointerRested_) {
    pointerRested_ = false;
    return {Next::Hold, kNoticeHoldSeconds};
  }
  return {Next::Dismiss, 0};
}

NoticeHold::Step NoticeHold::pointerInside(bool inside) {
  if (inside) {
    pointerRested_ = true;  // the running hold timer carries on
    return {};
  }
  // holdEnded may have noticed the departure first and already granted the full hold; a late
  // report then must not restart it.
  if (!pointerRested_) return {};
  pointerRested_ = false;
  return {Next::Hold, kNoticeHoldSeconds};
}

// CRUpdateNoticePanel

std::shared_ptr<CRUpdateNoticePanel> CRUpdateNoticePanel::create(NoticePanelPorts ports) {
  // Shared ownership is required: without it weak_from_this gives an empty pointer and every
  // callback would do nothing.
  return std::shared_ptr<CRUpdateNoticePanel>(new CRUpdateNoticePanel(std::move(ports)));
}

CRUpdateNoticePanel::CRUpdateNoticePanel(NoticePanelPorts ports) : ports_(std::move(ports)) {
  // Empty ports get defaults here, so later code calls screens and drawIcon without testing them.
  if (!ports_.screens) ports_.screens = [] { return ui::screens(); };
  if (!ports_.drawIcon) ports_.drawIcon = drawPlainIcon;
}

CRUpdateNoticePanel::~CRUpdateNoticePanel() {
  if (holdTimer_) holdTimer_->invalidate();
  // The fade's step works on a raw pointer to panel_, which is destroyed together with this
  // object.
  if (fade_) fade_->cancel();
}

std::unique_ptr<ui::KeyPanel> CRUpdateNoticePanel::makePanel() {
  // The height of 200 is provisional; showContent sets the real frame before the panel is ordered
  // front.
  auto panel = std::make_unique<ui::KeyPanel>(ui::Rect{0, 0, kNoticePanelWidth, 200});
  panel->setAllowsKey(true);  // only when clicked or asked
  std::weak_ptr<CRUpdateNoticePanel> weak = weak_from_this();
  // Return does the same as the update button. The capture is weak because this object owns the
  // panel, and a strong one would form a cycle.
  panel->setReturnAction([weak] {
    if (auto self = weak.lock()) self->updatePressed();
  });
  return panel;
}

std::shared_ptr<ui::BoxStack> CRUpdateNoticePanel::headerFor(const CRUpdateNoticeContent& content,
                                                        double width) {
  const bool rtl = content.rightToLeft;
  auto icon = std::make_shared<ui::ImageView>(ui::Image::drawn(
      {kNoticeIconSize, kNoticeIconSize}, 2,
      [this](ui::Graphics& g) { ports_.drawIcon(g, {kNoticeIconSize, kNoticeIconSize}); }));
  // Must precede addArranged below, since asFramed reads the size from the frame.
  icon->setFrameSize({kNoticeIconSize, kNoticeIconSize});
  icon->setAccessibilityRole(ui::AccessibilityRole::Image);

  auto texts = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Vertical, kNoticeHeaderTextSpacing);
  texts->addArranged(
      noticeLabel(content.title, ui::SemanticColor::Label, rtl, 16, ui::FontWeight::Semibold),
      ofWidth(kNoticeHeaderTextWidth));
  // An empty subtitle gets no label at all, so no spacing is spent on it.
  if (!content.subtitle.empty()) {
    texts->addArranged(noticeLabel(content.subtitle, ui::SemanticColor::SecondaryLabel, rtl, 12,
                                   ui::FontWeight::Regular),
                       ofWidth(kNoticeHeaderTextWidth));
  }

  auto header = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Horizontal, kNoticeIconGap);
  header->setAlignment(ui::BoxStack::Alignment::Center);
  header->addArranged(icon, asFramed(*icon));
  header->addArranged(texts, ofWidth(kNoticeHeaderTextWidth));
  header->setRightToLeft(rtl);
  header->sizeToFitWidth(width);
  return header;
}

// Returns the bare stack when it fits within kNoticeNotesHeightLimit, and otherwise a scroll area
// of just that height around it. Callers read the size from the returned view's frame.
std::shared_ptr<ui::View> CRUpdateNoticePanel::notesAreaFor(const CRUpdateNoticeContent& content,
                                                            double width) {
  const bool rtl = content.rightToLeft;
  auto stack = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Vertical, kNoticeNotesLineSpacing);
  for (const NoticeNoteLine& line : noticeNoteLines(content.notes)) {
    if (!line.bullet) {
      stack->addArranged(noticeLabel(line.text, ui::SemanticColor::Label, rtl, 12.5, ui::FontWeight::Regular),
                         ofWidth(width));
      continue;
    }
    // The mark gets a column of its own, so wrapped lines of the text line up under its first line
    // and not under the mark.
    auto row = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Horizontal, 0);
    row->setAlignment(ui::BoxStack::Alignment::FirstBaseline);
    row->addArranged(
        noticeLabel(std::string(kBullet), ui::SemanticColor::Label, rtl, 12.5, ui::FontWeight::Regular),
        ofWidth(kNoticeBulletWidth));
    row->addArranged(noticeLabel(line.text, ui::SemanticColor::Label, rtl, 12.5, ui::FontWeight::Regular),
                     ofWidth(kNoticeBulletTextWidth));
    stack->addArranged(row, ofWidth(kNoticeBulletWidth + kNoticeBulletTextWidth));
  }
  stack->setRightToLeft(rtl);
  stack->sizeToFitWidth(width);
  // The height is meaningful only after sizeToFitWidth has wrapped the labels at this width.
  if (stack->frame().height <= kNoticeNotesHeightLimit) return stack;

  auto document = std::make_shared<CRUpdateNoticeFlippedView>();
  // The document keeps the full height while the scroll area is cut to the limit; the difference
  // is what can be scrolled.
  document->setFrameSize({width, stack->frame().height});
  stack->setFrame({0, 0, width, stack->frame().height});
  document->addSubview(stack);
  auto scroll = std::make_shared<ui::ScrollArea>();
  scroll->setFrameSize({width, kNoticeNotesHeightLimit});
  scroll->setDocumentView(document);
  return scroll;
}

std::shared_ptr<ui::View> CRUpdateNoticePanel::cardFor(const CRUpdateNoticeContent& content,
                                                       double width) {
  const bool rtl = content.rightToLeft;
  // Text wraps inside the card's margins, so these come off the width before any label is
  // arranged.
  const double inner = width - kNoticeCardMargins.left - kNoticeCardMargins.right;
  auto stack = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Vertical, kNoticeCardSpacing);
  stack->setInsets(kNoticeCardMargins);
  if (!content.heading.empty()) {
    stack->addArranged(noticeLabel(content.heading, ui::SemanticColor::Label, rtl, 13, ui::FontWeight::Semibold),
                       ofWidth(inner));
  }
  auto notes = notesAreaFor(content, inner);
  // The notes area has already sized itself, perhaps to the scroll limit, so its frame is taken as
  // it is.
  stack->addArranged(notes, asFramed(*notes));
  stack->setRightToLeft(rtl);
  stack->sizeToFitWidth(width);

  auto card = std::make_shared<NoticeCardView>();
  // Taken from the stack after its layout, so the card follows the length of the notes.
  card->setFrameSize(stack->frame().size());
  stack->setFrame({0, 0, stack->frame().width, stack->frame().height});
  card->addSubview(stack);
  return card;
}

std::shared_ptr<ui::BoxStack> CRUpdateNoticePanel::buttonsFor(const CRUpdateNoticeContent& content) {
  auto spacer = std::make_shared<ui::View>();
  std::weak_ptr<CRUpdateNoticePanel> weak = weak_from_this();
  auto later = std::make_shared<ui::PushButton>(content.laterTitle);
  later->setAction([weak](ui::Button&) {
    if (auto self = weak.lock()) self->laterPressed();
  });
  auto update = std::make_shared<ui::PushButton>(content.updateTitle);
  update->setAccentBezel(true);
  update->setDefault(true);
  update->setAction([weak](ui::Button&) {
    if (auto self = weak.lock()) self->updatePressed();
  });
  // Plain pointers that do not own the buttons; the row does. Each new content replaces them with
  // its own pair.
  laterButton_ = later.get();
  updateButton_ = update.get();
  auto row = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Horizontal, kNoticeButtonSpacing);
  row->setAlignment(ui::BoxStack::Alignment::Center);
  // The spacer comes first and takes up the free width, which pushes both buttons to the row's
  // end.
  row->addArranged(spacer, ui::Arrangement::spacer());
  row->addArranged(later, asFramed(*later));
  row->addArranged(update, asFramed(*update));
  row->setRightToLeft(content.rightToLeft);
  return row;
}

std::shared_ptr<CRUpdateNoticeHoverView> CRUpdateNoticePanel::rootFor(
    const CRUpdateNoticeContent& content) {
  const double width = kNoticeContentWidth;
  auto stack = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Vertical, kNoticeRootSpacing);
  stack->addArranged(headerFor(content, width), ofWidth(width));
  auto card = cardFor(content, width);
  stack->addArranged(card, asFramed(*card));
  stack->addArranged(buttonsFor(content), ofWidth(width));
  stack->setRightToLeft(content.rightToLeft);
  stack->sizeToFitWidth(width);

  auto root = std::make_shared<CRUpdateNoticeHoverView>();
  // The panel's height is derived here: the laid-out stack plus both margins. showContent passes
  // it on to noticeFrame.
  const double height = kNoticeMargins.top + stack->frame().height + kNoticeMargins.bottom;
  root->setFrameSize({kNoticePanelWidth, height});
  auto material = std::make_shared<NoticeMaterialView>();
  material->setFrame(root->bounds());
  // Added before the stack, so that the sheet lies behind the content.
  root->addSubview(material);
  stack->setFrame({kNoticeMargins.left, kNoticeMargins.top, width, stack->frame().height});
  root->addSubview(stack);
  return root;
}

void CRUpdateNoticePanel::showContent(const CRUpdateNoticeContent& content,
                                      std::function<void()> onUpdate) {
  // The panel is made once and reused; a further call replaces the action, the content and the
  // frame.
  if (!panel_) panel_ = makePanel();
  onUpdate_ = std::move(onUpdate);

  auto root = rootFor(content);
  std::weak_ptr<CRUpdateNoticePanel> weak = weak_from_this();
  root->setHoverChangedBlock([weak](bool inside) {
    if (auto self = weak.lock()) self->pointerInside(inside);
  });
  // The frame depends on the finished content, so rootFor has to run before the panel is placed.
  const double height = root->frame().height;
  panel_->setFrame(noticeFrame(ports_.screens(), ui::mainScreen(), height));
  panel_->setContentView(root);
  root_ = root;
  panel_->setAccessibilityLabel(content.title);

  const NoticeHold::Step step = hold_.shown();
  // Set before orderFront, so the panel does not flash at full opacity, and because fadeTo starts
  // from the current alpha.
  panel_->setAlpha(0);
  panel_->orderFront();
  fadeTo(1, kNoticeFadeInSeconds, nullptr);
  // The hold is counted from the start of the fade-in, not from its end.
  scheduleHoldAfter(step.seconds);
}

// Replaces any running fade and starts from the present alpha, so a dismissal during the fade-in
// does not jump: from 0.4 to 0, the halfway step gives 0.4 + (0 - 0.4) * 0.5 = 0.2.
void CRUpdateNoticePanel::fadeTo(double alpha, double seconds, std::function<void()> done) {
  if (fade_) fade_->cancel();
  const double from = panel_->alpha();
  ui::KeyPanel* panel = panel_.get();
  std::weak_ptr<CRUpdateNoticePanel> weak = weak_from_this();
  fade_ = ui::Animation::run(
      millis(seconds), ui::TimingCurve::easeInOut(),
      [weak, panel, from, alpha](double t) {
        // A successful lock shows that the owner of the panel still exists, which is what makes
        // the raw pointer usable.
        if (weak.lock()) panel->setAlpha(from + (alpha - from) * t);
      },
      std::move(done), ports_.clock);
}

void CRUpdateNoticePanel::dismiss() {
  if (holdTimer_) holdTimer_->invalidate();
  holdTimer_.reset();
  // The timer is stopped even for a hidden panel, but only a visible one is faded.
  if (!panel_ || !panel_->isVisible()) return;
  const std::uint64_t generation = hold_.dismissed();
  std::weak_ptr<CRUpdateNoticePanel> weak = weak_from_this();
  fadeTo(0, kNoticeFadeOutSeconds, [weak, generation] {
    auto self = weak.lock();
    // If showContent ran during the fade-out, the generation has moved on and the panel stays up
    // for the new content.
    if (self && self->hold_.generation() == generation && self->panel_) self->panel_->orderOut();
  });
}

bool CRUpdateNoticePanel::isPresenting() const { return panel_ && panel_->isVisible(); }

// Hides at once, without a fade; timer and fade are stopped first so that neither acts on the
// hidden panel.
void CRUpdateNoticePanel::orderOutPanel() {
  if (holdTimer_) holdTimer_->invalidate();
  holdTimer_.reset();
  if (fade_) fade_->cancel();
  if (panel_) panel_->orderOut();
}

void CRUpdateNoticePanel::laterPressed() { dismiss(); }

void CRUpdateNoticePanel::updatePressed() {
  // Copied because the action may call showContent, which replaces onUpdate_ while the function is
  // still running. The fade-out has begun by the time the action runs.
  auto action = onUpdate_;
  dismiss();
  if (action) action();
}

void CRUpdateNoticePanel::pointerInside(bool inside) {
  // Hover reports that arrive while the panel is hidden must not start a timer.
  if (!isPresenting()) return;
  const NoticeHold::Step step = hold_.pointerInside(inside);
  if (step.next == NoticeHold::Next::Hold) scheduleHoldAfter(step.seconds);
}

void CRUpdateNoticePanel::scheduleHoldAfter(double seconds) {
  // At most one hold timer is pending, so a new hold replaces the remaining time and does not add
  // to it.
  if (holdTimer_) holdTimer_->invalidate();
  std::weak_ptr<CRUpdateNoticePanel> weak = weak_from_this();
  holdTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, millis(seconds), std::chrono::milliseconds(0),
      [weak] {
        if (auto self = weak.lock()) self->holdEnded();
      },
      ports_.clock);
}

void CRUpdateNoticePanel::holdEnded() {
  // This timer has fired; it is released before a new one may take its place.
  holdTimer_.reset();
  if (!panel_ || !panel_->isVisible()) return;
  // The pointer's position is read afresh, so the decision does not depend on a hover report
  // having arrived.
  const bool inside = panel_->frame().contains(ui::pointerLocation());
  const NoticeHold::Step step = hold_.holdEnded(inside);
  // The same call serves the short recheck and the full hold; only the seconds chosen by
  // NoticeHold differ.
  if (step.next == NoticeHold::Next::Hold) scheduleHoldAfter(step.seconds);
  if (step.next == NoticeHold::Next::Dismiss) dismiss();
}

}  // namespace ostrel::updates
