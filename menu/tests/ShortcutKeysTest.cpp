/*
 * Checks how shortcut keys follow the keyboard layout: which key code types each letter, which
 * character a target slot gets, and which shortcut a menu item shows. The layout source and the
 * letter cache are shared state outside the fixture, so tests install a layout through it, and it
 * resets both afterwards. The last test is separate from layouts and checks how the values of an
 * output pair are packed into a std::any and read back.
 */
#include <gtest/gtest.h>

#include "menu/ShortcutKeys.h"
#include "menu/tests/MenuTestSupport.h"
#include "platform/hotkeys/KeyboardLayout.h"

namespace ostrel::menu {
namespace {

using menu::LetterKeyCodes;

// Installs a layout as the current one for the test and drops the letter cache.
class ShortcutKeysTest : public ::testing::Test {
 protected:
  // A null layout brings back the US letters, so no test inherits the layout of the one before.
  void TearDown() override { use(nullptr); }
  // Both steps are needed: setting the source does not drop the cached letter codes, which would
  // go on answering for the old layout. The lambda holds a shared pointer and so keeps the layout
  // alive while it is the source.
  void use(std::shared_ptr<const hotkeys::KeyboardLayout> layout) {
    menu::setKeyboardLayoutSource([layout] { return layout; });
    menu::invalidateShortcutLetterKeys();
  }
  void useNamed(const std::string& name) {
    auto layout = hotkeys::KeyboardLayout::fromNames(name);
    // Reports a layout that cannot be made by its name, before a null one could be installed and
    // pass for the US letters.
    ASSERT_TRUE(layout) << name;
    use(layout);
  }
};

// The US key codes for V, M, B, N, L, T, R and X, in that order; the same pairs appear in
// CanonicalKeys.
const LetterKeyCodes kFallbacks{{9, 46, 11, 45, 37, 17, 15, 7}};

// The US layout finds these codes by scanning; a null layout and an empty lookup function give
// them as the fallback. In French the M moves to 41, while V and X stay.
TEST_F(ShortcutKeysTest, LetterCodesFollowTheLayout) {
  useNamed("us");
  EXPECT_EQ(menu::shortcutLetterKeys(), kFallbacks);
  use(nullptr);
  EXPECT_EQ(menu::shortcutLetterKeys(), kFallbacks);
  EXPECT_EQ(menu::letterKeyCodesForLayout({}), kFallbacks);
  useNamed("fr");
  const LetterKeyCodes fr = menu::shortcutLetterKeys();
  EXPECT_EQ(fr[menu::kLetterM], 41);  // found by the scan, not the US position
  EXPECT_EQ(fr[menu::kLetterV], 9);
  EXPECT_EQ(fr[menu::kLetterX], 7);
}

TEST_F(ShortcutKeysTest, TheCacheHoldsUntilInvalidated) {
  useNamed("fr");
  EXPECT_EQ(menu::shortcutLetterKeys()[menu::kLetterM], 41);
  // A new layout without a layout-change notice: the cache still answers.
  auto us = hotkeys::KeyboardLayout::fromNames("us");
  menu::setKeyboardLayoutSource([us] { return us; });
  EXPECT_TRUE(menu::shortcutLetterKeysValid());
  EXPECT_EQ(menu::shortcutLetterKeys()[menu::kLetterM], 41);
  menu::invalidateShortcutLetterKeys();
  EXPECT_EQ(menu::shortcutLetterKeys()[menu::kLetterM], 46);
}

// The scan goes up from the lowest key code and ignores case: "V" at 100 wins over "v" at 120.
// Entries left at zero type nothing.
TEST_F(ShortcutKeysTest, ScanTakesTheLowestKeyInEitherCase) {
  std::array<char, 128> table{};
  table[100] = 'V';
  table[120] = 'v';
  table[50] = 'm';
  const LetterKeyCodes codes = menu::letterKeyCodesForLayout(
      [&](std::uint16_t key) { return table[key]; });
  EXPECT_EQ(codes[menu::kLetterV], 100);
  EXPECT_EQ(codes[menu::kLetterM], 50);
  EXPECT_EQ(codes[menu::kLetterB], 11);  // none: the fallback
}

// Digits and the eight letters map to their character, anything else to 0. Codes 24 and 27 give 0
// although they lie among the digit codes 18 to 29, and 0xffff shows that a code beyond the layout
// table is handled.
TEST_F(ShortcutKeysTest, CanonicalKeys) {
  useNamed("us");
  struct Case {
    std::uint16_t key;
    char expected;
  } cases[] = {{24, 0},    {27, 0},    {22, '6'}, {23, '5'}, {29, '0'}, {18, '1'}, {25, '9'}, {28, '8'},
               {9, 'v'},   {46, 'm'},  {11, 'b'}, {45, 'n'}, {37, 'l'}, {17, 't'}, {15, 'r'}, {7, 'x'},
               {12, 0},    {53, 0},    {30, 0},   {0xffff, 0}};
  for (const Case& c : cases) EXPECT_EQ(canonicalGlobalShortcutKey(c.key), c.expected) << c.key;
  useNamed("fr");
  EXPECT_EQ(canonicalGlobalShortcutKey(41), 'm');
  // Once the layout has its M at 41, the US position 46 must stop counting as M.
  EXPECT_EQ(canonicalGlobalShortcutKey(46), 0);
}

// Slots run from 1 to 10, so slot 1 reads index 0 of kUSLetters, and 0 and 11 give no character.
// In French the first two keys type "a" and "z".
TEST_F(ShortcutKeysTest, TargetCharactersFollowTheLayoutElseTheUSLetters) {
  useNamed("us");
  EXPECT_EQ(targetHotKeyEquivalent(1), 'q');
  EXPECT_EQ(targetHotKeyEquivalent(10), 'p');
  EXPECT_EQ(targetHotKeyEquivalent(0), 0);
  EXPECT_EQ(targetHotKeyEquivalent(11), 0);
  useNamed("fr");
  EXPECT_EQ(targetHotKeyEquivalent(1), 'a');
  EXPECT_EQ(targetHotKeyEquivalent(2), 'z');
  use(nullptr);
  for (std::uint32_t slot = 1; slot <= 10; ++slot)
    EXPECT_EQ(targetHotKeyEquivalent(slot), menu::kUSLetters[slot - 1]);
  // A key typing nothing printable, or upper case, falls back or is lowered.
  std::array<char, 128> table{};
  table[12] = ' ';
  table[13] = 'W';
  use(std::make_shared<hotkeys::KeyboardLayout>(table));
  EXPECT_EQ(targetHotKeyEquivalent(1), 'q');
  EXPECT_EQ(targetHotKeyEquivalent(2), 'w');
}

TEST_F(ShortcutKeysTest, TargetRowsShowTheirKeyOnlyWhileArmedAndNotAPrimaryLetter) {
  useNamed("us");
  ui::MenuItem item("Alpha");
  applyTargetRowKeyEquivalent(item, 2, true);
  EXPECT_EQ(item.keyEquivalent(), "w");
  EXPECT_EQ(item.keyEquivalentModifiers(), kShortcutModifierMask);
  applyTargetRowKeyEquivalent(item, 2, false);
  EXPECT_EQ(item.keyEquivalent(), "");
  // The largest value is included because a slot is turned into an index by arithmetic that must
  // not wrap into range.
  for (std::uint32_t slot : {0u, 11u, 0xffffffffu}) {
    applyTargetRowKeyEquivalent(item, slot, true);
    EXPECT_EQ(item.keyEquivalent(), "") << slot;
  }
  // The W position types "v" here: slot 2 keeps no shortcut, the others keep theirs.
  std::array<char, 128> table{};
  const char* top = "qvertyuiop";
  // Puts the ten characters on the physical keys of slots 1 to 10, so index 1, the "v", belongs to
  // slot 2.
  for (std::size_t i = 0; i < 10; ++i) table[menu::kPhysicalKeyCodes[i]] = top[i];
  use(std::make_shared<hotkeys::KeyboardLayout>(table));
  applyTargetRowKeyEquivalent(item, 2, true);
  EXPECT_EQ(item.keyEquivalent(), "");
  EXPECT_FALSE(targetSlotShowsShortcut(2));
  applyTargetRowKeyEquivalent(item, 3, true);
  EXPECT_EQ(item.keyEquivalent(), "e");
}

// An intent is exactly three values with a string first, so two or four values, or a number in
// first place, are refused. Validation looks at this shape alone; reading the values also needs
// both channels to be numbers.
TEST_F(ShortcutKeysTest, OutputPairIntentShapes) {
  const std::any good = makeOutputPairIntent("studio", 3, 4);
  ASSERT_TRUE(validatedOutputPairIntent(good));
  auto values = outputPairIntentValues(good);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->uid, "studio");
  EXPECT_EQ(values->left, 3u);
  EXPECT_EQ(values->right, 4u);
  // Other shapes are not intents.
  EXPECT_FALSE(validatedOutputPairIntent(std::any()));
  EXPECT_FALSE(validatedOutputPairIntent(std::any(std::string("studio"))));
  EXPECT_FALSE(validatedOutputPairIntent(std::any(OutputPairIntentObject{std::string("a"), 1u})));
  EXPECT_FALSE(validatedOutputPairIntent(std::any(OutputPairIntentObject{1u, 1u, 2u})));
  EXPECT_FALSE(validatedOutputPairIntent(
      std::any(OutputPairIntentObject{std::string("a"), 1u, 2u, std::string("x")})));
  // Intents whose channels are not numbers carry no values; out-of-range numbers read as 0.
  const std::any words = OutputPairIntentObject{std::string("a"), std::string("1"), 2u};
  EXPECT_TRUE(validatedOutputPairIntent(words));
  EXPECT_FALSE(outputPairIntentValues(words));
  // Neither -1 nor 5000000000 fits an unsigned 32-bit number, whose largest value is 4294967295.
  // Both read as 0 instead of wrapping to some other channel.
  auto wide = outputPairIntentValues(std::any(OutputPairIntentObject{std::string("a"), -1, 5000000000LL}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->left, 0u);
  EXPECT_EQ(wide->right, 0u);
}

}  // namespace
}  // namespace ostrel::menu
