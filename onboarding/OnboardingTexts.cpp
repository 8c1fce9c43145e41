// The slides' words: titles, bodies with their hints and placeholders, and the
// body label's even lines. Every text is looked up when shown.
#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdio>

#include "common/Localization.h"
#include "menu/ShortcutKeys.h"
#include "onboarding/DevicePairSlide.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/Arithmetic.h"

namespace ostrel::onboarding {

namespace {

// Keeps no result, so a string stored by a caller stays in the old language until it is asked for
// again.
std::string text(const char* key, const char* english) { return stdString(CRLKey(key, english)); }

}  // namespace

// A kind without a case gives an empty title. The default label also silences the usual
// missing-case warning, so a new slide kind has to be added by hand here and in bodyFor.
std::string CorvaleOnboardingController::titleFor(SlideKind kind) const {
  switch (kind) {
    case SlideKind::Welcome: return text("OnboardingWelcomeTitle", "Your Mac volume keys work again.");
    case SlideKind::Enable: return text("OnboardingEnableTitle", "Turn Corvale on");
    case SlideKind::DevicePair: return text("OnboardingDeviceTitle", "Choose your interface and speakers");
    case SlideKind::TryKeys: return text("OnboardingKeysTitle", "Try your keys");
    case SlideKind::LevelBalance: return text("OnboardingLevelTitle", "A level and a balance for every pair");
    case SlideKind::SwitchPairs: return text("OnboardingSwitchTitle", "Switch speakers from your keyboard");
    case SlideKind::CheckMix: return text("OnboardingMixTitle", "Check your mix");
    case SlideKind::LaunchAtLogin: return text("OnboardingLoginTitle", "Ready when your Mac is");
    case SlideKind::Finish: return text("OnboardingFinishTitle", "You\u2019re all set");
    default: return {};
  }
}

std::string CorvaleOnboardingController::bodyFor(SlideKind kind) const {
  switch (kind) {
    case SlideKind::Welcome:
      return text("OnboardingWelcomeBody",
                  "Two tools in one: your Mac volume keys for your audio interface, and a digital monitor "
                  "controller for your speakers, right in the menu bar.");
    case SlideKind::Enable:
      return text("OnboardingEnableBody",
                  "One click in the menu bar. Corvale takes over the Mac volume and plays through your interface.");
    case SlideKind::DevicePair: {
      // The script's own pick keeps the hint up for the visit.
      const auto* device = dynamic_cast<const DevicePairSlide*>(slides_.current());
      // The cast gives null when there is no current slide or it is of another type. This body can
      // therefore be asked for while another slide is up, and then state_ alone decides about the
      // hint.
      const bool hint = device && device->hintShown();
      return bodyWithHint(
          text("OnboardingDeviceBodyHere",
               "Pick the interface under Target Device, then the outputs your speakers are connected to under "
               "Output Pair. You can choose both right here."),
          text("OnboardingDeviceQuietHint",
               "A new interface starts quietly at 10%. After that, Corvale remembers your level."),
          hint || (state_ && state_->startedQuietly));
    }
    // No slide is consulted here: the hint depends on state_ alone, and before any state has
    // arrived the body stands without it.
    case SlideKind::TryKeys:
      return bodyWithHint(text("OnboardingKeysBodyClick",
                               "Press F11 or F12 now, click the keys or drag the slider. The level changes on "
                               "your interface."),
                          text("OnboardingKeysQuietHint", "It started quiet on purpose, so set your level now."),
                          state_ && state_->startedQuietly);
    case SlideKind::LevelBalance:
      return joinedSentences(
          text("OnboardingLevelBodyPair", "Every output pair keeps its own level and balance."),
          text("OnboardingLevelBodyListen",
               "Speakers so loud that one press jumps from comfortable to almost silent? Lower that pair\u2019s "
               "level once, and F11 and F12 take finer steps where you actually listen."));
    // The arguments are numbered so that a translation can reorder them: %1$@ is slot 1, %2$@ slot
    // 2 and %3$@ slot 10, the last one named. The digits 1 to 0 are part of the text itself.
    case SlideKind::SwitchPairs:
      return CRLFormat(
          stdString(CRLKey("OnboardingSwitchBodyChord",
                           "Connect each speaker to its own output, then switch with \u2303\u2325\u2318\u00A0+\u00A0"
                           "1 to 0. \u2303\u2325\u2318\u00A0+\u00A0%1$@ is the Mac speakers, %2$@ to %3$@ other "
                           "interfaces. Audio interfaces can click or pop when outputs change, so Corvale fades "
                           "out, switches in silence and fades back in.")),
          targetDeviceKey(1), targetDeviceKey(2), targetDeviceKey(10));
    case SlideKind::CheckMix: {
      char hz[32];
      // Gives "150 Hz". With no decimals there is no decimal separator to localize, and the unit
      // travels with the number as one argument.
      std::snprintf(hz, sizeof hz, "%.0f Hz", 150.0);
      return CRLFormat(stdString(CRLKey("OnboardingMixBodyChord",
                                        "Bass Focus isolates everything below %1$@, Bass Night tames the low end "
                                        "for late listening, so your neighbors can sleep, and Mono shows what "
                                        "phase problems cancel out. Try \u2303\u2325\u2318\u00A0+\u00A0B, N or M.")),
                       std::string(hz));
    }
    case SlideKind::LaunchAtLogin:
      return text("OnboardingLoginBody",
                  "Corvale starts with your Mac. You can change this in the menu anytime, and Show Tooltips "
                  "explains every item.");
    case SlideKind::Finish: return text("OnboardingFinishBody", "Corvale lives in your menu bar. Enjoy your music.");
    default: return {};
  }
}

// A kind without a body clears the label, because the empty string is set like any other.
void CorvaleOnboardingController::showBodyFor(SlideKind kind) { setBodyString(bodyFor(kind)); }

// Everything that affects measuring (font, spacing, text) is set before the width is computed.
// Moving the measurement up would size the frame for the previous slide's text.
void CorvaleOnboardingController::setBodyString(const std::string& s) {
  // The string is not remembered, so a call made before the label exists has to be repeated
  // afterwards.
  if (!bodyLabel()) return;
  bodyLabel()->setRightToLeft(CRActiveLanguageIsRightToLeft());
  bodyLabel()->setAlignment(ui::TextAlignment::Center);
  bodyLabel()->setLineSpacing(2);
  bodyLabel()->setFont(ui::Font::system(14.5));
  bodyLabel()->setText(s);
  // Narrowing the label without adding a line evens out its lines: a text whose second line holds
  // one word at 740 wraps nearer the middle instead.
  const double w = balancedLabelWidth(*bodyLabel(), 740);
  // Three lines of a CJK fallback face stand taller than 64; the room above the
  // buttons takes them.
  const double h = std::max(64.0, std::ceil(bodyLabel()->heightForWidth(w)));
  // Rounding down keeps the left edge on a whole point: a remainder of 201 gives 100, not 100.5.
  // The top stays at 566, so a taller text grows downward.
  bodyLabel()->setFrame({std::floor((kContentWidth - w) / 2), 566, w, h});
}

// Slots count from one. The actions are asked first; if they are gone or answer with an empty
// string, the letter comes from the US layout.
std::string CorvaleOnboardingController::targetDeviceKey(std::uint32_t slot) const {
  if (auto a = actions_.lock()) {
    std::string key = a->onboardingTargetDeviceKey(slot);
    if (!key.empty()) return key;
  }
  const std::string letters = menu::kUSLetters;
  // Zero must be refused before the subtraction below, since slot - 1 is unsigned and would wrap
  // to a huge index. A slot past the last letter gives an empty string.
  if (slot < 1 || slot > letters.size()) return {};
  char buf[4];
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  std::snprintf(buf, sizeof buf, "%c", static_cast<char>(std::toupper(static_cast<unsigned char>(letters[slot - 1]))));
  return buf;
}

}  // namespace ostrel::onboarding
