/*
 * Builds the content of the About panel and shows it either in the panel's own window or inside a
 * view lent by another part of the program, the introduction. The lending_ state decides which of
 * the two receives the content, so it has to be set before a build. Controls are created anew on
 * every build; a rebuild, needed after a change of place, carries status texts and enabled states
 * over from the old controls. User actions run through closures that first check whether this
 * object still exists, and then go to the host, the opener or the language setting.
 */
#include "panels/AboutPanel.h"

#include <cmath>
#include <exception>

#include "common/Localization.h"
#include "diagnostics/Diagnostics.h"
#include "panels/BuildSettings.h"
#include "platform/desktop/Opener.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/SavePanel.h"

namespace ostrel::panels {

namespace {

using ui::Arrangement;
using ui::BoxStack;

// The least width shared by the three controls at the right edge; a longer translated title widens
// all three together.
constexpr double kMinimumControlWidth = 202;

std::shared_ptr<ui::Label> aboutLabel(const std::string& text, double size, ui::FontWeight weight,
                                      ui::SemanticColor color) {
  auto label = std::make_shared<ui::Label>(text);
  label->setFont(ui::Font::system(size, weight));
  label->setTextColor(color);
  label->setLineBreak(ui::LineBreak::Clip);
  return label;
}

// One view with 16 points of room on every side.
std::shared_ptr<BoxStack> aboutInset(std::shared_ptr<ui::View> view) {
  // Insets belong to a stack, so the view is wrapped in one that has it as its single element.
  auto stack = std::make_shared<BoxStack>(BoxStack::Axis::Vertical, 0);
  stack->setInsets({16, 16, 16, 16});
  stack->addArranged(std::move(view), Arrangement::filling());
  return stack;
}

std::shared_ptr<ui::RoundedBox> aboutGroupBox(const std::vector<std::shared_ptr<ui::View>>& views) {
  auto box = std::make_shared<ui::RoundedBox>(12, 0.5, 0.55);
  box->setSpacing(10);
  box->setInsets({14, 16, 14, 16});
  for (const auto& v : views) box->addArranged(v, Arrangement::filling());
  return box;
}

std::shared_ptr<ui::LinkButton> aboutLinkButton(const std::string& title, std::function<void()> action) {
  // The button hands itself to its action; the wrapper drops that argument so callers can pass a
  // function without parameters.
  auto button = std::make_shared<ui::LinkButton>(title, ui::Font::system(13, ui::FontWeight::Medium));
  button->setAction([action = std::move(action)](ui::LinkButton&) { action(); });
  return button;
}

std::shared_ptr<BoxStack> row(double spacing = 8) {
  auto stack = std::make_shared<BoxStack>(BoxStack::Axis::Horizontal, spacing);
  stack->setAlignment(BoxStack::Alignment::Center);
  return stack;
}

// An empty view. Arranged as a spacer it takes the free room and pushes what follows to the far
// edge; with a fixed size it serves as an indent.
std::shared_ptr<ui::View> spacer() { return std::make_shared<ui::View>(); }

// A keyed text (always found: the default stands in).
std::string keyed(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// The status lines: secondary colour, 11.5 pt, wrapping.
std::shared_ptr<CorvaleCollapsingLabel> statusLine(int lines, ui::TextAlignment alignment) {
  // The label starts hidden and appears when setStringValue gives it a text that is not empty.
  auto label = std::make_shared<CorvaleCollapsingLabel>();
  label->setFont(ui::Font::system(11.5));
  label->setTextColor(ui::SemanticColor::SecondaryLabel);
  label->setLineBreak(ui::LineBreak::WordWrap);
  label->setMaximumLines(lines);
  label->setAlignment(alignment);
  return label;
}

// In a lent host a control gets a little room beyond its own width.
Arrangement lentWidth(bool lent) {
  Arrangement a;
  if (lent) a.extraWidth = 8;
  return a;
}

// Rounded up so that a fraction of a point is not lost: 202.3 becomes 203.
double ceilWidth(const ui::View& view) { return std::ceil(ui::naturalSize(view).width); }

}  // namespace

// ---- free functions

std::string privacyPolicyURLForHost(const std::string& host, const std::optional<std::string>& code) {
  // With no code, or one that is not known, the path part stays empty and the result is the host
  // followed by /privacy/. A language's sitePath is inserted as it is, so it has to bring its own
  // trailing slash.
  const common::Language* language = code ? common::find(*code) : nullptr;
  const std::string_view part = language ? language->sitePath : std::string_view();
  return "https://" + host + "/" + std::string(part) + "privacy/";
}

// Takes the host from the build settings, whereas the panel's own link uses the host in settings_.
std::string CRPrivacyPolicyURL(const std::optional<std::string>& code) {
  return privacyPolicyURLForHost(buildsettings::kPrivacyHost, code);
}

std::string CRUpdateCheckPolicyURL(const std::optional<std::string>& code) {
  return CRPrivacyPolicyURL(code) + "#updates";
}

// Centres the save panel across the visible area v and puts its top 50 points below the anchor, or
// below the top of v if the anchor is empty. The result keeps 16 points from the edges. A 400 by
// 300 panel in v {0, 24, 1440, 876} with an anchor ending at y 24 goes to x 720 - 200 = 520 and y
// 24 + 50 = 74.
ui::Point supportSavePanelOrigin(ui::Size panel, ui::Rect v, ui::Rect anchor) {
  const auto clamp = [](double value, double low, double high) {
    // A panel larger than the area leaves no valid range. The low end wins, so the top left corner
    // stays in view.
    if (high < low) return low;
    if (value > high) return high;
    if (value < low) return low;
    return value;
  };
  const double x = v.x + v.width / 2 - panel.width / 2;
  const double y = (anchor.isEmpty() ? v.y : anchor.maxY()) + 50;
  return {clamp(x, v.x + 16, v.maxX() - 16 - panel.width), clamp(y, v.y + 16, v.maxY() - 16 - panel.height)};
}

// Uses local time. tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 2 is printed as 03.
// The name is exact to the second, and two reports made within one second get the same name.
std::string supportReportFileName(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's own structure instead of a shared static one, so other threads
  // cannot overwrite it.
  localtime_r(&t, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "Corvale-Support-Report-%04d-%02d-%02d-%02d%02d%02d.txt",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  return buffer;
}

// The centre decides, so a rectangle that crosses two screens belongs to just one. If no screen
// holds the centre the result is empty and the caller has to choose a fallback.
std::optional<ui::Screen> screenContaining(const ui::Rect& rect) {
  const ui::Point centre{rect.x + rect.width / 2, rect.y + rect.height / 2};
  for (const auto& screen : ui::screens())
    if (screen.frame.contains(centre)) return screen;
  return std::nullopt;
}

// ---- CorvaleCollapsingLabel

CorvaleCollapsingLabel::CorvaleCollapsingLabel() { setHidden(true); }

// An absent value and an empty one are treated alike: both clear the text and hide the label.
void CorvaleCollapsingLabel::setStringValue(const std::optional<std::string>& value) {
  setText(value.value_or(std::string()));
  setHidden(text().empty());
}

// ---- AboutPanel

AboutPanel::AboutPanel(AboutHost& host, std::shared_ptr<desktop::Opener> opener, AboutSettings settings,
                       ExportOptions exportOptions)
    : host_(host), opener_(std::move(opener)), settings_(std::move(settings)), export_(std::move(exportOptions)) {
  // The caller may supply a clock and a report builder of its own; the defaults fill in just what
  // was left unset.
  if (!export_.clock) export_.clock = dispatch::defaultClock();
  if (!export_.buildReport) {
    export_.buildReport = [](diagnostics::Diagnostics& d, const controller::View& view) { return d.report(view); };
  }
}

// The closures on the controls hold weak pointers to alive_. Once that member is gone, lock()
// fails and they return without touching the panel, even if a control lives on elsewhere. The
// timer and the save panel are dropped explicitly, before the other members go.
AboutPanel::~AboutPanel() {
  *alive_ = false;
  clearSupportSavedTimer_.reset();
  supportSavePanel_.reset();
}

std::shared_ptr<ui::View> AboutPanel::aboutHeaderView() {
  auto icon = std::make_shared<ui::ImageView>(settings_.icon);
  auto names = std::make_shared<BoxStack>(BoxStack::Axis::Vertical, 2);
  names->addArranged(aboutLabel("Corvale", 23, ui::FontWeight::Semibold, ui::SemanticColor::Label));
  // A missing version shows as a dash, so the line keeps its place in the header.
  versionLabel_ = aboutLabel(CRLFormat("Version %@", settings_.shortVersion.value_or("-")), 13,
                             ui::FontWeight::Regular, ui::SemanticColor::SecondaryLabel);
  names->addArranged(versionLabel_);
  auto header = row(16);
  header->addArranged(icon, Arrangement::fixed(64, 64));
  header->addArranged(names);
  header->addArranged(spacer(), Arrangement::spacer());
  return aboutInset(header);
}

std::shared_ptr<ui::ItemPopUpButton> AboutPanel::aboutLanguagePopUp() {
  auto popUp = std::make_shared<ui::ItemPopUpButton>();
  // The first item carries no code. Choosing it therefore reads back as an empty optional, which
  // means following the system language.
  popUp->addItem(CRLFormat("System Language (%@)", CRLanguageEndonym(CRSystemLanguageCode())));
  popUp->addSeparator();
  const auto choice = CRLanguageChoice();
  // Index 0 is the system item. It stays selected when there is no stored choice, and also when
  // the stored code is not among the supported ones.
  int selected = 0;
  for (const auto& code : CRSupportedLanguageCodes()) {
    // Read before the item is added, the count is the index that item is about to get.
    if (choice && *choice == code) selected = popUp->itemCount();
    popUp->addItem(CRLanguageEndonym(code), code);
  }
  popUp->selectItem(selected);
  // The action refers to this object, which a control can outlive, so the weak pointer is checked
  // before the object is used.
  std::weak_ptr<bool> alive = alive_;
  popUp->setAction([this, alive](ui::PopUpButton&) {
    if (alive.lock()) aboutLanguageChanged();
  });
  return popUp;
}

std::shared_ptr<ui::View> AboutPanel::aboutUpdateCheckLinkRow() {
  std::weak_ptr<bool> alive = alive_;
  aboutPrivacyButton_ = aboutLinkButton(keyed(CRLKey("AboutUpdateCheckLearnMore", "Learn More")), [this, alive] {
    if (alive.lock()) openPrivacyPolicy();
  });
  aboutPrivacyButton_->setFont(ui::Font::system(11.5, ui::FontWeight::Medium));
  aboutPrivacyButton_->setAccessibilityLabel(
      keyed(CRLKey("AboutUpdateCheckLearnMoreAccessibility", "Learn more about the automatic update check")));
  auto links = row(0);
  // The indent puts the link under the checkbox's title.
  links->addArranged(spacer(), Arrangement::fixed(20, 1));
  // In a lent host the button gets 8 points beyond its own width; in the panel's own window it
  // gets none.
  links->addArranged(aboutPrivacyButton_, lentWidth(lending_.lent));
  links->addArranged(spacer(), Arrangement::spacer());
  return links;
}

std::shared_ptr<ui::View> AboutPanel::aboutHelpBox() {
  std::weak_ptr<bool> alive = alive_;
  // Turns a member function into a closure that does nothing once the panel is gone. Buttons and
  // checkboxes pass themselves to their actions, so they wrap this closure once more to drop the
  // argument.
  const auto guarded = [this, alive](void (AboutPanel::*action)()) {
    return [this, alive, action] {
      if (alive.lock()) (this->*action)();
    };
  };
  aboutSupportAddressButton_ = aboutLinkButton(settings_.supportMail, guarded(&AboutPanel::openSupportEmail));
  aboutWebsiteButton_ = aboutLinkButton(settings_.websiteHost, guarded(&AboutPanel::openCorvaleWebsite));
  auto links = std::make_shared<BoxStack>(BoxStack::Axis::Vertical, 4);
  links->addArranged(aboutSupportAddressButton_);
  links->addArranged(aboutWebsiteButton_);
  aboutSaveSupportButton_ = std::make_shared<ui::Button>(CRL("Save Support Report"));
  aboutSaveSupportButton_->setAction([f = guarded(&AboutPanel::saveSupportReportFromAbout)](ui::Button&) { f(); });
  auto linkRow = row();
  linkRow->addArranged(links);
  linkRow->addArranged(spacer(), Arrangement::spacer());
  linkRow->addArranged(aboutSaveSupportButton_);

  aboutSupportStatus_ = statusLine(2, ui::TextAlignment::Natural);

  aboutLanguagePopUp_ = aboutLanguagePopUp();
  auto languageRow = row();
  languageRow->addArranged(aboutLabel(CRL("Language"), 13, ui::FontWeight::Regular, ui::SemanticColor::Label));
  languageRow->addArranged(spacer(), Arrangement::spacer());
  languageRow->addArranged(aboutLanguagePopUp_);

  aboutUpdateCheckBox_ = std::make_shared<ui::Checkbox>(CRL("Check for updates automatically"));
  // The state is set before the action is attached, so filling in the stored value cannot call
  // toggleAutomaticUpdateCheck and write it back.
  aboutUpdateCheckBox_->setChecked(host_.automaticUpdateCheckEnabled());
  aboutUpdateCheckBox_->setAction(
      [f = guarded(&AboutPanel::toggleAutomaticUpdateCheck)](ui::Checkbox&) { f(); });
  auto updateRow = row();
  updateRow->addArranged(aboutUpdateCheckBox_, lentWidth(lending_.lent));
  updateRow->addArranged(spacer(), Arrangement::spacer());

  auto box = aboutGroupBox({linkRow, aboutSupportStatus_, languageRow, updateRow, aboutUpdateCheckLinkRow()});
  // The wrapping width gives the status text a definite height when the content is measured.
  box->setPreferredWrapWidth(*aboutSupportStatus_, 340);
  // The gap after the checkbox row shrinks from 10 to 3, so the link below reads as part of it.
  box->setCustomSpacing(3, *updateRow);
  return box;
}

std::shared_ptr<ui::View> AboutPanel::aboutFooterView() {
  const std::string copyright =
      settings_.copyright && !settings_.copyright->empty() ? *settings_.copyright : settings_.fallbackCopyright;
  copyrightLabel_ = aboutLabel(copyright, 11.5, ui::FontWeight::Regular, ui::SemanticColor::SecondaryLabel);
  aboutUninstallButton_ = std::make_shared<ui::Button>(CRL("Uninstall Corvale"));
  std::weak_ptr<bool> alive = alive_;
  aboutUninstallButton_->setAction([this, alive](ui::Button&) {
    if (alive.lock()) host_.uninstallCorvale();
  });
  auto footerRow = row();
  footerRow->addArranged(copyrightLabel_);
  footerRow->addArranged(spacer(), Arrangement::spacer());
  footerRow->addArranged(aboutUninstallButton_);
  aboutUninstallStatus_ = statusLine(3, ui::TextAlignment::Center);
  auto column = std::make_shared<BoxStack>(BoxStack::Axis::Vertical, 8);
  column->setAlignment(BoxStack::Alignment::Center);
  column->addArranged(footerRow, Arrangement::filling());
  column->addArranged(aboutUninstallStatus_);
  column->setPreferredWrapWidth(*aboutUninstallStatus_, 400);
  return aboutInset(column);
}

void AboutPanel::buildAboutPanelContent() {
  // If the content is lent and the host still exists, it is built there. If the host is gone,
  // lock() returns null and the panel's own content view is used instead. With neither of them
  // nothing is built. Outside a lent host aboutPanel_ must exist, since its size is set at the
  // end.
  const auto lentHost = lending_.lent ? lending_.host.lock() : nullptr;
  ui::View* container = lentHost ? lentHost.get() : panelContentView_.get();
  if (!container) return;
  const bool rightToLeft = CRActiveLanguageIsRightToLeft();
  ui::setLayoutRightToLeft(*container, rightToLeft);
  if (aboutPanel_) aboutPanel_->setTitle(CRL("About Corvale"));

  auto root = std::make_shared<BoxStack>(BoxStack::Axis::Vertical, 8);
  auto header = aboutHeaderView();
  auto heading = aboutInset(aboutLabel(CRL("Help, Contact & Language"), 13, ui::FontWeight::Semibold,
                                       ui::SemanticColor::Label));
  auto help = aboutHelpBox();
  auto footer = aboutFooterView();
  for (const std::shared_ptr<ui::View>& v : std::vector<std::shared_ptr<ui::View>>{header, heading, help, footer})
    root->addArranged(v, Arrangement::filling());
  // The two wider gaps replace the spacing of 8, setting the header and the footer apart from the
  // help section between them.
  root->setCustomSpacing(18, *header);
  root->setCustomSpacing(18, *help);
  root->setInsets({36, 24, 18, 24});
  root->setMinimumWidth(480);

  // The three controls at the right edge line up at one width.
  double w = kMinimumControlWidth;
  // Widths are measured after the titles are set in the current language, and the largest one
  // wins. Natural widths of 188, 214.3 and 150 give 215; if all were below 202 the result would be
  // 202.
  for (const ui::View* v : {static_cast<const ui::View*>(aboutSaveSupportButton_.get()),
                            static_cast<const ui::View*>(aboutLanguagePopUp_.get()),
                            static_cast<const ui::View*>(aboutUninstallButton_.get())})
    w = std::max(w, ceilWidth(*v));
  for (ui::View* v : {static_cast<ui::View*>(aboutSaveSupportButton_.get()),
                      static_cast<ui::View*>(aboutLanguagePopUp_.get()),
                      static_cast<ui::View*>(aboutUninstallButton_.get())}) {
    // A width belongs to the arrangement in the stack that directly holds the control, so this
    // works after the rows have been put together and before the root is measured.
    auto* stack = dynamic_cast<BoxStack*>(v->superview());
    if (stack) stack->arrangement(*v).width = w;
  }
  root->setRightToLeft(rightToLeft);
  aboutContentRoot_ = root;
  container->addSubview(root);

  // Measured once widths, insets and direction are final; a later change to them would need a new
  // fit.
  const ui::Size fit = root->fittingSize();
  if (lentHost) {
    lentHost->setFrameSize(fit);
    root->setFrame({0, 0, fit.width, fit.height});
    root->layoutNow();
    applyAboutTooltips();
    // Tells the owner of the lent view that it has a new size and new controls. The host's address
    // is passed as the object, so an observer can tell which view is meant.
    foundation::NotificationCenter::defaultCenter().post(CorvaleAboutContentDidRebuildNotification, {},
                                                         static_cast<const void*>(lentHost.get()));
    return;
  }
  root->setFrame({0, 0, fit.width, fit.height});
  root->layoutNow();
  aboutPanel_->setContentSize(fit);
  panelContentView_->setFrameSize(fit);
  applyAboutTooltips();
}

namespace {
// The panel's content view: its one subview, the root, fills it.
class PinningView : public ui::View {
 protected:
  void layout() override {
    for (const auto& sub : subviews()) sub->setFrame(bounds());
  }
};
}  // namespace

void AboutPanel::buildAboutPanel() {
  // The starting height is provisional: a build that is not lent sets the content size from the
  // measured layout.
  aboutPanel_ = std::make_unique<ui::Window>(CRL("About Corvale"), ui::Size{480, 560});
  panelContentView_ = std::make_shared<PinningView>();
  // The content view has to be in place before the build, which otherwise finds no container and
  // returns.
  aboutPanel_->setContentView(panelContentView_);
  buildAboutPanelContent();
}

// Replaces the controls with new ones, for instance after the content has moved to another host.
// State that lives just in the old controls is read first, then put into the new ones. Nothing
// happens before the panel has been built for the first time.
void AboutPanel::rebuildAboutPanelContent() {
  if (!aboutPanel_) return;
  // A pending timer would clear the new status line too early. It is stopped here and started
  // again below if the saved message is still showing.
  cancelClearSupportSavedStatus();
  const bool savedShown = aboutSupportSavedShown_;
  aboutSupportSavedShown_ = false;
  const std::string supportText = aboutSupportStatus_ ? aboutSupportStatus_->stringValue() : std::string();
  const std::string uninstallText = aboutUninstallStatus_ ? aboutUninstallStatus_->stringValue() : std::string();
  // Taken from the old buttons so that a button disabled during a running task does not become
  // clickable through a rebuild.
  const bool saveEnabled = aboutSaveSupportButton_ ? aboutSaveSupportButton_->isEnabled() : true;
  const bool uninstallEnabled = aboutUninstallButton_ ? aboutUninstallButton_->isEnabled() : true;
  const ui::Rect oldFrame = aboutPanel_->frame();

  // The old controls may be running the action that got here: they live
  // until the next turn of the main queue.
  auto oldRoot = aboutContentRoot_;
  // Removed through its superview because the old root may sit in a lent host and not in the
  // panel. The loop after it empties the panel's own view.
  if (oldRoot) oldRoot->removeFromSuperview();
  while (!panelContentView_->subviews().empty()) panelContentView_->subviews().back()->removeFromSuperview();
  dispatch::Queue::main()->async([oldRoot]() mutable { oldRoot.reset(); });

  buildAboutPanelContent();

  aboutSupportStatus_->setStringValue(supportText);
  // The saved message is looked up again instead of copied, so it appears in the language now
  // active. Its time on screen starts afresh.
  if (savedShown) {
    aboutSupportStatus_->setStringValue(keyed(CRLKey("SupportReportSaved", "Report saved")));
    aboutSupportSavedShown_ = true;
    scheduleClearSupportSavedStatus();
  }
  aboutUninstallStatus_->setStringValue(uninstallText);
  aboutSaveSupportButton_->setEnabled(saveEnabled);
  aboutUninstallButton_->setEnabled(uninstallEnabled);
  refreshAboutPanel();
  // The build measured the content with empty, hidden status lines. The restored texts may need
  // room, so the size is worked out again.
  fitContent();
  // Resizing can move the window, so the position from before the rebuild is restored. Lent
  // content leaves the window's position alone.
  if (!lending_.lent) aboutPanel_->setFrameOrigin({oldFrame.x, oldFrame.y});
}

// Adapts the surrounding view or window to the content's current size, then lays the content out
// in it. Call it after changing a text that may wrap or appear. In a lent host this resizes the
// view but posts no rebuild notification, because the controls stay the same.
void AboutPanel::fitContent() {
  if (!aboutContentRoot_) return;
  const ui::Size fit = aboutContentRoot_->fittingSize();
  if (lending_.lent) {
    if (auto host = lending_.host.lock()) host->setFrameSize(fit);
  } else if (aboutPanel_) {
    const ui::Rect before = aboutPanel_->frame();
    aboutPanel_->setContentSize(fit);
    panelContentView_->setFrameSize(fit);
    // The top edge stays where it was.
    aboutPanel_->setFrameOrigin({before.x, before.y});
  }
  aboutContentRoot_->setFrame({0, 0, fit.width, fit.height});
  aboutContentRoot_->layoutNow();
}

// The host owns the setting; the checkbox merely shows it and has to be refreshed when the value
// may have changed elsewhere.
void AboutPanel::refreshAboutPanel() {
  if (aboutUpdateCheckBox_) aboutUpdateCheckBox_->setChecked(host_.automaticUpdateCheckEnabled());
}

void AboutPanel::applyAboutTooltips() {
  const bool on = host_.showTooltips();
  // Switched off, tooltips are set to an empty string instead of being skipped, which clears a tip
  // set earlier. Controls that do not exist are passed over.
  const auto set = [on](ui::View* view, const std::string& tip) {
    if (view) ui::setToolTip(*view, on ? tip : std::string());
  };
  set(aboutWebsiteButton_.get(), CRL(settings_.websiteToolTip));
  set(aboutSupportAddressButton_.get(), CRL(settings_.supportMailToolTip));
  set(aboutSaveSupportButton_.get(), CRL("Save a local diagnostic report. Corvale does not upload it."));
  set(aboutUninstallButton_.get(), CRL("Remove Corvale, its audio driver, login item, and support files."));
  set(aboutLanguagePopUp_.get(), CRL("Choose the language of Corvale. System Language follows macOS."));
  set(aboutPrivacyButton_.get(), privacyPolicyURLForHost(settings_.privacyHost, CRActiveLanguageCode()) + "#updates");
}

// While the introduction holds the content there is nothing to show in the panel, so the
// introduction comes forward instead. If the content is still marked as lent but that window is
// gone, the content is taken back first, so the panel does not open empty.
void AboutPanel::showAboutAndSupport() {
  if (lending_.lent && host_.introductionWindowExists()) {
    host_.cancelMenuTracking();
    host_.bringIntroductionForward();
    return;
  }
  if (lending_.lent) returnAboutContent();
  std::optional<ui::Screen> screen;
  // Prefers the screen that holds the centre of the status item and falls back to the main screen.
  // Without either the window keeps its position.
  if (const auto item = host_.statusItemWindowFrame()) screen = screenContaining(*item);
  if (!screen) screen = ui::mainScreen();
  host_.cancelMenuTracking();
  if (!aboutPanel_) buildAboutPanel();
  refreshAboutPanel();
  if (screen) {
    const ui::Rect v = screen->visibleFrame;
    const ui::Rect f = aboutPanel_->frame();
    aboutPanel_->setFrameOrigin({v.x + v.width / 2 - f.width / 2, v.y + v.height / 2 - f.height / 2});
  }
  aboutPanel_->makeKeyAndOrderFront();
}

// Moves the content into the host and returns the size it takes there. An empty size means
// refusal: no host, a shutdown in progress, or a visible panel without force. Asking again with
// the same host changes nothing and returns the current size.
ui::Size AboutPanel::lendAboutContentTo(const std::shared_ptr<ui::View>& host, bool force) {
  if (!host || host_.shuttingDown()) return {};
  if (lending_.lent && lending_.host.lock() == host) return host->frame().size();
  if (!aboutPanel_) buildAboutPanel();
  if (!force && aboutPanel_->isVisible()) return {};
  // Content lent to another host comes back first. This may bring the panel to the front again, so
  // its visibility is looked at afterwards.
  if (lending_.lent) returnAboutContent();
  // Sets the note but does not clear it, so a panel that was open before an earlier loan is still
  // remembered when the content passes to the next host.
  if (aboutPanel_->isVisible()) lending_.panelVisibleBefore = true;
  if (aboutPanel_->isVisible()) aboutPanel_->orderOut();
  lending_.host = host;
  // The rebuild reads lending_ to find its container, so host and flag are set before it.
  lending_.lent = true;
  rebuildAboutPanelContent();
  return host->frame().size();
}

// Takes the content back and, if the panel was open before the loan, shows it again. The loan is
// cleared before the rebuild so that the new controls land in the panel's own view.
void AboutPanel::returnAboutContent() {
  if (lending_.lent) {
    lending_.host.reset();
    lending_.lent = false;
    rebuildAboutPanelContent();
  }
  // As long as the introduction window exists the note is kept, and a later call can reopen the
  // panel. During a shutdown or termination the note is dropped without showing the window.
  if (lending_.panelVisibleBefore && !host_.introductionWindowExists()) {
    lending_.panelVisibleBefore = false;
    if (!host_.shuttingDown() && !host_.terminationStarted() && aboutPanel_) aboutPanel_->makeKeyAndOrderFront();
  }
}

// Null while the content is not lent. The panel owns the checkbox and replaces it on a rebuild, so
// callers should fetch it again instead of keeping the pointer.
ui::Checkbox* AboutPanel::lentAboutUpdateCheckBox() const {
  return lending_.lent ? aboutUpdateCheckBox_.get() : nullptr;
}

void AboutPanel::aboutLanguageChanged() {
  if (!aboutLanguagePopUp_) return;
  // The system item has no code, so an empty value here means following the system. If the
  // selection equals the stored choice nothing is set, which avoids a needless rebuild. The
  // closure queued below holds just the code, so the change takes effect even if the panel is gone
  // by then.
  const std::optional<std::string> code = aboutLanguagePopUp_->itemCode(aboutLanguagePopUp_->selectedIndex());
  const std::optional<std::string> stored = CRLanguageChoice();
  if (!code && !stored) return;
  if (code == stored) return;
  // After this action has returned: the change rebuilds the content.
  dispatch::Queue::main()->async([code] { CRSetLanguageChoice(code); });
}

void AboutPanel::toggleAutomaticUpdateCheck() {
  if (aboutUpdateCheckBox_) host_.setAutomaticUpdateCheck(aboutUpdateCheckBox_->isChecked());
}

void AboutPanel::openURL(const std::string& url) {
  // The website, mail and privacy links pass through this check; without an opener, or for an
  // address the desktop layer rejects, the click has no effect.
  if (!opener_ || !desktop::isOpenableURL(url)) return;
  opener_->openURL(url);
}

void AboutPanel::openCorvaleWebsite() {
  // An empty host would otherwise leave a bare scheme as the address.
  if (settings_.websiteHost.empty()) return;
  openURL("https://" + settings_.websiteHost);
}

void AboutPanel::openSupportEmail() {
  if (settings_.supportMail.empty()) return;
  openURL("mailto:" + settings_.supportMail);
}

void AboutPanel::openPrivacyPolicy() {
  if (settings_.privacyHost.empty()) return;
  // The active language picks the page, so after a language change the next click leads to the
  // matching translation.
  openURL(privacyPolicyURLForHost(settings_.privacyHost, CRActiveLanguageCode()) + "#updates");
}

void AboutPanel::setUninstallStatus(const std::string& value) {
  // Before the first build there is no status line, and the text is dropped instead of being kept
  // for later.
  if (!aboutUninstallStatus_) return;
  aboutUninstallStatus_->setStringValue(value);
  // The text can take up to three lines or vanish, so window or host has to follow the new height.
  fitContent();
}

void AboutPanel::setUninstallButtonEnabled(bool enabled) {
  if (aboutUninstallButton_) aboutUninstallButton_->setEnabled(enabled);
}

}  // namespace ostrel::panels
