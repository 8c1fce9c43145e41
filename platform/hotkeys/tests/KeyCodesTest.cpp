#include <gtest/gtest.h>

#include "platform/hotkeys/HotKeys.h"
#include "platform/hotkeys/KeyCodes.h"
#include "platform/hotkeys/KeyboardLayout.h"

namespace ostrel::hotkeys {
namespace {

TEST(KeyCodes, NamedKeysReachTheirX11Codes) {
  struct Case {
    std::uint16_t virtualKey;
    std::uint32_t x11;
  } cases[] = {
      {9, 55},    // V
      {12, 24},   // Q
      {0, 38},    // A
      {18, 10},   // 1
      {29, 19},   // 0
      {22, 15},   // 6 (between 5 and 7 on the keyboard, not in number order)
      {23, 14},   // 5
      {24, 21},   // =
      {27, 20},   // -
      {36, 36},   // Return
      {53, 9},    // Escape
      {123, 113}, {124, 114}, {125, 116}, {126, 111},  // arrows
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x11KeyCodeForVirtualKey(c.virtualKey), c.x11) << c.virtualKey;
    EXPECT_EQ(virtualKeyForX11KeyCode(c.x11), c.virtualKey) << c.x11;
  }
}

TEST(KeyCodes, EveryMappedKeyMapsBackAndNoTwoShareACode) {
  int mapped = 0;
  for (std::uint32_t v = 0; v < 128; ++v) {
    const std::uint32_t x11 = x11KeyCodeForVirtualKey(static_cast<std::uint16_t>(v));
    if (!x11) continue;
    ++mapped;
    EXPECT_GE(x11, 9u);
    EXPECT_LE(x11, 255u);
    EXPECT_EQ(virtualKeyForX11KeyCode(x11), v);
  }
  EXPECT_GT(mapped, 100);
}

TEST(KeyCodes, UnknownCodesNameNoKey) {
  for (std::uint16_t v : {std::uint16_t{52}, std::uint16_t{63}, std::uint16_t{128}, kNoVirtualKey}) {
    EXPECT_EQ(x11KeyCodeForVirtualKey(v), 0u) << v;
  }
  for (std::uint32_t x : {0u, 8u, 255u, 256u, 0xffffffffu}) {
    EXPECT_EQ(virtualKeyForX11KeyCode(x), kNoVirtualKey) << x;
  }
}

TEST(KeyboardLayout, UsTypesItsLettersAtTheAnsiPositions) {
  auto us = KeyboardLayout::fromNames("us");
  ASSERT_TRUE(us);
  EXPECT_EQ(us->asciiCharacter(9), 'v');
  EXPECT_EQ(us->asciiCharacter(46), 'm');
  EXPECT_EQ(us->asciiCharacter(12), 'q');
  EXPECT_EQ(us->asciiCharacter(18), '1');
  EXPECT_EQ(us->asciiCharacter(29), '0');
  // Keys that type nothing printable, or no key at all.
  EXPECT_EQ(us->asciiCharacter(56), 0);   // Shift
  EXPECT_EQ(us->asciiCharacter(123), 0);  // Left arrow
  EXPECT_EQ(us->asciiCharacter(52), 0);
  EXPECT_EQ(us->asciiCharacter(kNoVirtualKey), 0);
}

TEST(KeyboardLayout, FrenchMovesLettersAndHasDeadKeys) {
  auto fr = KeyboardLayout::fromNames("fr");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->asciiCharacter(41), 'm');  // the US ; position
  EXPECT_EQ(fr->asciiCharacter(12), 'a');  // the US Q position
  EXPECT_EQ(fr->asciiCharacter(0), 'q');
  EXPECT_EQ(fr->asciiCharacter(46), ',');
  EXPECT_EQ(fr->asciiCharacter(33), 0);    // dead circumflex
  EXPECT_EQ(fr->asciiCharacter(19), 0);    // é is not ASCII
}

// The whole character, beyond ASCII; nothing for dead keys and non-printing keys.
TEST(KeyboardLayout, WholeCharactersOfAnyScript) {
  auto tr = KeyboardLayout::fromNames("tr");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->character(34), "\u0131");  // the US I position types a dotless i
  EXPECT_EQ(tr->asciiCharacter(34), 0);
  EXPECT_EQ(tr->character(12), "q");
  auto fr = KeyboardLayout::fromNames("fr");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->character(19), "\u00e9");
  EXPECT_EQ(fr->character(12), "a");
  EXPECT_EQ(fr->character(33), "");  // dead circumflex
  EXPECT_EQ(fr->character(56), "");  // Shift
  EXPECT_EQ(fr->character(kNoVirtualKey), "");
  // A layout from an ASCII table answers its characters.
  std::array<char, 128> table{};
  table[12] = 'q';
  table[49] = ' ';
  const KeyboardLayout ascii(table);
  EXPECT_EQ(ascii.character(12), "q");
  EXPECT_EQ(ascii.character(49), "") << "space prints nothing";
  EXPECT_EQ(ascii.character(13), "");
}

TEST(KeyboardLayout, GroupRule) {
  // The active group when it types ASCII letters.
  auto a = KeyboardLayout::fromNames("us,fr", "", 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->group(), 1u);
  EXPECT_EQ(a->asciiCharacter(12), 'a');
  // Else the first group that does.
  auto b = KeyboardLayout::fromNames("ru,fr", "", 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->group(), 1u);
  EXPECT_EQ(b->asciiCharacter(12), 'a');
  auto c = KeyboardLayout::fromNames("us,ru", "", 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->group(), 0u);
  // An active group past the end counts as none.
  auto d = KeyboardLayout::fromNames("fr", "", 5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->group(), 0u);
  // Else none.
  EXPECT_FALSE(KeyboardLayout::fromNames("ru"));
  EXPECT_FALSE(KeyboardLayout::fromNames("gr"));
  EXPECT_FALSE(KeyboardLayout::fromKeymap(nullptr, 0));
}

TEST(KeyboardLayout, UnknownNamesGiveNoLayout) {
  EXPECT_FALSE(KeyboardLayout::fromNames("no-such-layout-xyz"));
}

TEST(KeyboardLayout, FakeHotKeysAnswerTheLayoutSet) {
  FakeHotKeys keys;
  EXPECT_FALSE(keys.keyboardLayout());
  auto fr = KeyboardLayout::fromNames("fr");
  keys.setKeyboardLayout(fr);
  EXPECT_EQ(keys.keyboardLayout(), fr);
}

}  // namespace
}  // namespace ostrel::hotkeys
