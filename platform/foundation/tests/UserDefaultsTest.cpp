/*
 * Exercises UserDefaults against real property list files: coercion between value types, what
 * survives a write and a read, merging between objects, processes and threads, and the handling of
 * damaged or unreadable files. The first fixture gives each test its own temporary folder, and
 * opening a new object after synchronize() shows what reached the file rather than what one object
 * holds in memory. The second fixture redirects HOME and resets the process-wide standard object
 * around each test. Where the outcome depends on file permissions, scripted file calls answer in
 * place of the system, so a run as root gives the same results.
 */
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "platform/cf/PropertyList.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/tests/TempFolder.h"
#include "platform/fs/testing/ScriptedFiles.h"

namespace ostrel::foundation {
namespace {

using testing::readWholeFile;
using testing::TempFolder;
using testing::writeFile;

constexpr std::string_view kDomain = "com.example.defaults";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Matches on the prefix alone, so whatever follows "corrupt-" in the name is accepted. Directory
// order is unspecified, hence the sort; it orders by name, which need not be the order in which
// the copies were made.
std::vector<std::string> corruptCopies(const std::string& folder, std::string_view domain) {
  std::vector<std::string> out;
  std::string prefix = std::string(domain) + ".plist.corrupt-";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Each call builds a separate object with its own pending changes. Two of them share nothing but
  // the file, which is how the tests stand in for independent writers.
  std::unique_ptr<UserDefaults> open(std::string_view domain = kDomain) {
    return std::make_unique<UserDefaults>(std::string(domain), folder_.path());
  }
  std::string filePath(std::string_view domain = kDomain) const {
    return folder_ / (std::string(domain) + ".plist");
  }
  // The fixture outlives the locals of a test body, so the folder is still there when a local
  // object writes its last changes on destruction.
  TempFolder folder_;
};

// ---- Coercing getters ----

struct BoolCase {
  // The cases of a table all reuse one key, so the label is what tells a failing case apart.
  const char* label;
  cf::Value value;
  bool expected;
};

// Numbers are true when they are not zero. Strings are true for YES and true in the letter cases
// listed, and otherwise go by their leading integer: "42abc" reads as 42 and is true, while "0.9"
// reads as 0 and is false. Data and arrays are false even when they hold something true.
TEST_F(UserDefaultsTest, BoolForCoercesAsThePlatformDoes) {
  const BoolCase cases[] = {
      {"true", cf::Value::boolean(true), true},
      {"false", cf::Value::boolean(false), false},
      {"integer 0", cf::Value::integer(0), false},
      {"integer 2", cf::Value::integer(2), true},
      {"integer -1", cf::Value::integer(-1), true},
      {"huge unsigned", cf::Value::unsignedInteger(~0ull), true},
      {"real 0", cf::Value::real(0.0), false},
      {"real 0.5", cf::Value::real(0.5), true},
      {"YES", cf::Value::string("YES"), true},
      {"yes", cf::Value::string("yes"), true},
      {"Yes", cf::Value::string("Yes"), true},
      {"true text", cf::Value::string("true"), true},
      {"TRUE text", cf::Value::string("TRUE"), true},
      {"NO", cf::Value::string("NO"), false},
      {"false text", cf::Value::string("false"), false},
      {"1", cf::Value::string("1"), true},
      {"0", cf::Value::string("0"), false},
      {"-3", cf::Value::string("-3"), true},
      {"42abc", cf::Value::string("42abc"), true},
      {" 7 (leading space)", cf::Value::string(" 7"), true},
      {"0.9 (integer part 0)", cf::Value::string("0.9"), false},
      {"y", cf::Value::string("y"), false},
      {"empty", cf::Value::string(""), false},
      {"data", cf::Value::data(cf::Bytes{1}), false},
      {"array", cf::Value::array({cf::Value::boolean(true)}), false},
  };
  auto defaults = open();
  for (const auto& c : cases) {
    // setObject takes the value with its own type, so the conversion under test is the getter's.
    defaults->setObject("k", c.value);
    EXPECT_EQ(defaults->boolFor("k"), c.expected) << c.label;
  }
  EXPECT_FALSE(defaults->boolFor("absent"));
}

struct IntegerCase {
  const char* label;
  cf::Value value;
  std::int64_t expected;
};

// Reals lose their fraction toward zero, so -3.9 gives -3, and beyond the range they stop at the
// limits, so 1e30 gives kMax. Unsigned values are not limited that way: 64 set bits come back as
// -1. Strings are read as leading spaces, a sign and digits, up to the first other character, so "
// -17xyz" gives -17. "YES" is 0 here although boolFor calls it true.
TEST_F(UserDefaultsTest, IntegerForCoercesAsThePlatformDoes) {
  const IntegerCase cases[] = {
      {"integer", cf::Value::integer(42), 42},
      {"negative", cf::Value::integer(-7), -7},
      {"real truncates", cf::Value::real(3.9), 3},
      {"negative real truncates", cf::Value::real(-3.9), -3},
      {"real beyond range", cf::Value::real(1e30), kMax},
      {"negative real beyond range", cf::Value::real(-1e30), kMin},
      {"NaN", cf::Value::real(std::nan("")), 0},
      {"unsigned beyond int64 keeps its bits", cf::Value::unsignedInteger(~0ull), -1},
      {"true", cf::Value::boolean(true), 1},
      {"false", cf::Value::boolean(false), 0},
      {"numeric string", cf::Value::string("42"), 42},
      {"leading part", cf::Value::string("  -17xyz"), -17},
      {"plus sign", cf::Value::string("+5"), 5},
      {"decimal string", cf::Value::string("3.9"), 3},
      {"text", cf::Value::string("abc"), 0},
      {"YES is not a number", cf::Value::string("YES"), 0},
      {"too large", cf::Value::string("99999999999999999999"), kMax},
      {"too small", cf::Value::string("-99999999999999999999"), kMin},
      {"int64 minimum", cf::Value::string("-9223372036854775808"), kMin},
      {"date", cf::Value::date(1000.0), 0},
      {"data", cf::Value::data(cf::Bytes{7}), 0},
  };
  auto defaults = open();
  for (const auto& c : cases) {
    defaults->setObject("k", c.value);
    EXPECT_EQ(defaults->integerFor("k"), c.expected) << c.label;
  }
  EXPECT_EQ(defaults->integerFor("absent"), 0);
}

struct DoubleCase {
  const char* label;
  cf::Value value;
  double expected;
};

// The longest decimal number at the start of a string counts. "1e" gives 1.0 because its exponent
// has no digits, and "0x10" gives 0 because reading stops at the x. Too large a magnitude becomes
// an infinity of the same sign, and too small a one becomes 0.
TEST_F(UserDefaultsTest, DoubleForCoercesAsThePlatformDoes) {
  const DoubleCase cases[] = {
      {"real", cf::Value::real(2.5), 2.5},
      {"integer", cf::Value::integer(3), 3.0},
      {"true", cf::Value::boolean(true), 1.0},
      {"string", cf::Value::string("-0.25"), -0.25},
      {"leading part", cf::Value::string("2.5kg"), 2.5},
      {"no integer digits", cf::Value::string(" .5"), 0.5},
      {"trailing point", cf::Value::string("5."), 5.0},
      {"exponent", cf::Value::string("1e3"), 1000.0},
      {"incomplete exponent", cf::Value::string("1e"), 1.0},
      {"text", cf::Value::string("abc"), 0.0},
      {"hexadecimal is not read", cf::Value::string("0x10"), 0.0},
      {"overflow", cf::Value::string("1e999"), kInf},
      {"negative overflow", cf::Value::string("-1e999"), -kInf},
      {"underflow", cf::Value::string("1e-999"), 0.0},
      {"array", cf::Value::array({}), 0.0},
  };
  auto defaults = open();
  for (const auto& c : cases) {
    defaults->setObject("k", c.value);
    // Exact comparison works because the expected values, such as 2.5 and -0.25, are exact in
    // binary and infinity equals itself. A NaN case would fail here, since NaN is unequal to
    // itself.
    EXPECT_EQ(defaults->doubleFor("k"), c.expected) << c.label;
  }
}

TEST_F(UserDefaultsTest, FloatForNarrowsWithoutSurprises) {
  auto defaults = open();
  defaults->setFloat("k", 0.1f);
  EXPECT_EQ(defaults->floatFor("k"), 0.1f);
  // The text has to arrive at the same float as the literal, although 0.1 has no exact binary
  // form.
  defaults->setString("k", "0.1");
  EXPECT_EQ(defaults->floatFor("k"), 0.1f);
  // 1e300 is far above the largest float, about 3.4e38. The getter must answer infinity with the
  // sign kept, not the largest finite float.
  defaults->setDouble("k", 1e300);
  EXPECT_EQ(defaults->floatFor("k"), std::numeric_limits<float>::infinity());
  defaults->setDouble("k", -1e300);
  EXPECT_EQ(defaults->floatFor("k"), -std::numeric_limits<float>::infinity());
  defaults->setDouble("k", std::nan(""));
  EXPECT_TRUE(std::isnan(defaults->floatFor("k")));
}

// Numbers are rendered as text, without an exponent or a needless fraction: 100000.0 gives
// "100000" and 0.0001 stays "0.0001". A boolean reads as "1", not "true". Data and containers give
// no string at all, which differs from giving an empty one.
TEST_F(UserDefaultsTest, StringAndContainerGettersAnswerOnlyForTheirTypes) {
  auto defaults = open();
  struct Case {
    const char* label;
    cf::Value value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"string", cf::Value::string("Größe"), "Größe"},
      {"integer", cf::Value::integer(5), "5"},
      {"real", cf::Value::real(0.1), "0.1"},
      {"whole real", cf::Value::real(100000.0), "100000"},
      {"small real", cf::Value::real(0.0001), "0.0001"},
      {"boolean", cf::Value::boolean(true), "1"},
      {"data", cf::Value::data(cf::Bytes{1, 2}), std::nullopt},
      {"array", cf::Value::array({cf::Value::string("a")}), std::nullopt},
      {"dictionary", cf::Value::dictionary({}), std::nullopt},
  };
  for (const auto& c : cases) {
    defaults->setObject("k", c.value);
    EXPECT_EQ(defaults->stringFor("k"), c.expected) << c.label;
  }
  EXPECT_EQ(defaults->stringFor("absent"), std::nullopt);

  defaults->setObject("d", cf::Value::dictionary({{"x", cf::Value::integer(1)}}));
  defaults->setObject("a", cf::Value::array({cf::Value::integer(1)}));
  defaults->setData("b", cf::Bytes{9});
  // The lines below dereference the returned optionals, so a missing dictionary stops the test
  // here.
  ASSERT_TRUE(defaults->dictionaryFor("d"));
  EXPECT_EQ(defaults->dictionaryFor("d")->at("x"), cf::Value::integer(1));
  EXPECT_EQ(defaults->arrayFor("a")->size(), 1u);
  EXPECT_EQ(*defaults->dataFor("b"), cf::Bytes{9});
  // Asks all three getters for each key, and just the one of the matching type may answer: "a" has
  // an array, but no dictionary and no data.
  for (const char* key : {"d", "a", "b"}) {
    EXPECT_EQ(defaults->dictionaryFor(key).has_value(), std::string_view(key) == "d") << key;
    EXPECT_EQ(defaults->arrayFor(key).has_value(), std::string_view(key) == "a") << key;
    EXPECT_EQ(defaults->dataFor(key).has_value(), std::string_view(key) == "b") << key;
  }
  EXPECT_TRUE(defaults->objectFor("absent").isNull());
  EXPECT_FALSE(defaults->has("absent"));
  EXPECT_TRUE(defaults->has("d"));
}

// ---- Persistence ----

TEST_F(UserDefaultsTest, TypedValuesSurviveAWriteAndARead) {
  {
    // The inner scope ends this object before the next one opens, so the values checked below come
    // from the file.
    auto defaults = open();
    defaults->setBool("bool", true);
    defaults->setInteger("int", -12);
    // 0.3f and 0.3 are different numbers once widened to double, so each has to come back exactly
    // through its own getter.
    defaults->setFloat("float", 0.3f);
    defaults->setDouble("double", 0.3);
    defaults->setString("string", "Ausgänge");
    defaults->setData("data", cf::Bytes{0, 255});
    defaults->setDate("date", 123.5);
    defaults->setDictionary("dict", {{"inner", cf::Value::array({cf::Value::integer(3)})}});
    defaults->setArray("array", {cf::Value::string("x")});
    ASSERT_TRUE(defaults->synchronize());
  }
  auto again = open();
  cf::Dictionary stored = again->persistentDomain();
  EXPECT_EQ(stored.size(), 9u);
  // boolFor would also accept an integer 1, so the stored type is checked on its own.
  EXPECT_TRUE(again->objectFor("bool").is(cf::Type::Boolean));
  EXPECT_TRUE(again->boolFor("bool"));
  EXPECT_EQ(again->integerFor("int"), -12);
  EXPECT_EQ(again->floatFor("float"), 0.3f);
  EXPECT_EQ(again->doubleFor("double"), 0.3);
  EXPECT_EQ(again->stringFor("string"), "Ausgänge");
  EXPECT_EQ(again->dataFor("data"), (cf::Bytes{0, 255}));
  EXPECT_EQ(again->objectFor("date").asDate(), 123.5);
  EXPECT_EQ(again->dictionaryFor("dict")->at("inner").asArray().at(0), cf::Value::integer(3));
  EXPECT_EQ(again->arrayFor("array"), (cf::Array{cf::Value::string("x")}));
}

TEST_F(UserDefaultsTest, ReadsAnXmlPreferencesFile) {
  // The file is written by hand, which tests reading without relying on the class's own writer.
  writeFile(filePath(), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>volumeEnabled</key><false/>
  <key>bassMode</key><integer>2</integer>
</dict>
</plist>
)");
  auto defaults = open();
  // boolFor answers false for an absent key too; has() shows that this false was really read from
  // the file.
  EXPECT_TRUE(defaults->has("volumeEnabled"));
  EXPECT_FALSE(defaults->boolFor("volumeEnabled"));
  EXPECT_EQ(defaults->integerFor("bassMode"), 2);
}

TEST_F(UserDefaultsTest, RemovalPersists) {
  {
    auto defaults = open();
    defaults->setString("keep", "a");
    defaults->setString("drop", "b");
    ASSERT_TRUE(defaults->synchronize());
  }
  {
    // A second object does the removal, so the key it drops is one it loaded from the file, not
    // one it set itself.
    auto defaults = open();
    ASSERT_TRUE(defaults->has("drop"));
    defaults->remove("drop");
    EXPECT_FALSE(defaults->has("drop"));
    ASSERT_TRUE(defaults->synchronize());
  }
  // Reads the stored domain by name, without opening an object on it. The surviving "keep" shows
  // that the removal took nothing else along.
  auto stored = UserDefaults::persistentDomainFor(kDomain, folder_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->count("drop"), 0u);
  EXPECT_EQ(stored->count("keep"), 1u);
  EXPECT_FALSE(open()->has("drop"));
}

// A null given directly acts as a removal. A null inside a container makes setObject refuse the
// whole value, so the earlier 1 stays, and the refused value does not make the next synchronize
// fail.
TEST_F(UserDefaultsTest, SetObjectWithNullRemovesAndANestedNullIsRefused) {
  auto defaults = open();
  defaults->setInteger("k", 1);
  defaults->setObject("k", cf::Value());
  EXPECT_FALSE(defaults->has("k"));
  defaults->setInteger("k", 1);
  defaults->setObject("k", cf::Value::array({cf::Value::integer(2), cf::Value()}));
  EXPECT_EQ(defaults->integerFor("k"), 1);
  EXPECT_TRUE(defaults->synchronize());
}

TEST_F(UserDefaultsTest, AKeyThatIsNotUtf8IsStoredAndFoundAgain) {
  auto defaults = open();
  // The byte 0xFF occurs nowhere in valid UTF-8. The key must still be found by the same bytes,
  // both in this object after writing and in a new one that reads the file, and must not disturb
  // its neighbour.
  defaults->setInteger("bad\xFF", 1);
  defaults->setInteger("good", 2);
  ASSERT_TRUE(defaults->synchronize());
  EXPECT_EQ(defaults->integerFor("bad\xFF"), 1);
  auto again = open();
  EXPECT_EQ(again->integerFor("bad\xFF"), 1);
  EXPECT_EQ(again->integerFor("good"), 2);
}

TEST_F(UserDefaultsTest, ChangesNotSynchronizedAreWrittenWhenTheObjectGoes) {
  // The temporary object dies at the end of this statement, so its destructor has written the
  // change before the next line opens the file.
  open()->setString("late", "written");
  EXPECT_EQ(open()->stringFor("late"), "written");
}

// Lookups ask the domain first and the registered values second. For "volumeEnabled", registered
// as true, setting false gives false, and removing that setting brings the registered true back.
TEST_F(UserDefaultsTest, RegistrationAnswersOnlyWhereTheDomainIsSilentAndIsNeverStored) {
  auto defaults = open();
  defaults->registerDefaults(
      {{"volumeEnabled", cf::Value::boolean(true)}, {"bassMode", cf::Value::integer(1)}});
  EXPECT_TRUE(defaults->has("volumeEnabled"));
  EXPECT_TRUE(defaults->boolFor("volumeEnabled"));
  EXPECT_EQ(defaults->integerFor("bassMode"), 1);

  // A stored false must win over the registered true; a lookup that went by truth instead of
  // presence would get this wrong.
  defaults->setBool("volumeEnabled", false);
  EXPECT_FALSE(defaults->boolFor("volumeEnabled"));
  defaults->remove("volumeEnabled");
  EXPECT_TRUE(defaults->boolFor("volumeEnabled"));

  defaults->setInteger("bassMode", 2);
  ASSERT_TRUE(defaults->synchronize());
  // persistentDomain() shows stored values alone, so a key that has just its registered value does
  // not appear, neither here nor in the file read below.
  EXPECT_EQ(defaults->persistentDomain().count("volumeEnabled"), 0u);
  auto stored = UserDefaults::persistentDomainFor(kDomain, folder_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->count("volumeEnabled"), 0u);
  EXPECT_EQ(stored->at("bassMode"), cf::Value::integer(2));
}

TEST_F(UserDefaultsTest, AnotherDomainIsReadByName) {
  auto other = open("com.example.other");
  other->setString("CorvaleLanguage", "de");
  ASSERT_TRUE(other->synchronize());
  auto stored = UserDefaults::persistentDomainFor("com.example.other", folder_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("CorvaleLanguage").asString(), "de");
  EXPECT_FALSE(UserDefaults::persistentDomainFor("com.example.none", folder_.path()));
  // A name that would lead out of the folder gives the same empty answer as a domain that was
  // never written.
  EXPECT_FALSE(UserDefaults::persistentDomainFor("../escape", folder_.path()));
}

// These names contain a slash, are ".." or are empty. Such an object still keeps values in memory,
// while synchronize() returns false.
TEST_F(UserDefaultsTest, ADomainThatCannotNameAFileStaysInMemory) {
  for (std::string_view domain : {"../escape", "a/b", "..", ""}) {
    UserDefaults defaults(std::string(domain), folder_ / "prefs");
    defaults.setBool("k", true);
    EXPECT_TRUE(defaults.boolFor("k")) << domain;
    EXPECT_FALSE(defaults.synchronize()) << domain;
  }
  // From the prefs folder, "../escape" would resolve to this path. That prefs itself does not
  // exist either shows that the refusal comes before folders are created.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "escape.plist"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "prefs"));
}

// ---- Merging between writers ----

TEST_F(UserDefaultsTest, SynchronizeMergesOtherWritersAndLocalChangesWin) {
  // Both objects open while the domain is still empty, so neither learns of the other's changes
  // until it synchronizes.
  auto first = open();
  auto second = open();
  first->setString("fromFirst", "1");
  first->setString("both", "first");
  ASSERT_TRUE(first->synchronize());

  second->setString("fromSecond", "2");
  second->setString("both", "second");
  ASSERT_TRUE(second->synchronize());
  // Synchronizing also reads: the second object now has a key that it neither set nor saw when it
  // opened.
  EXPECT_EQ(second->stringFor("fromFirst"), "1");

  // The first object's "both" was already written and is no longer pending, so the later value in
  // the file replaces it.
  ASSERT_TRUE(first->synchronize());
  EXPECT_EQ(first->stringFor("fromSecond"), "2");
  EXPECT_EQ(first->stringFor("both"), "second");

  // A removal elsewhere is not undone by a writer that never touched the key.
  first->remove("fromSecond");
  ASSERT_TRUE(first->synchronize());
  // The second object set "fromSecond" itself, but that change was written long ago. Just
  // "unrelated" is pending, so its merge must not bring the removed key back.
  second->setString("unrelated", "x");
  ASSERT_TRUE(second->synchronize());
  auto stored = UserDefaults::persistentDomainFor(kDomain, folder_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->count("fromSecond"), 0u);
  EXPECT_EQ(stored->count("unrelated"), 1u);
  EXPECT_FALSE(second->has("fromSecond"));
}

// Each child adds its own keys and synchronizes after every round. If two processes could read,
// merge and write in overlapping steps, the later write would drop the other's keys, and the count
// at the end would fall short.
TEST_F(UserDefaultsTest, ProcessesWritingTheSameDomainLoseNothing) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Test assertions in a child would not reach the parent, so success is gathered here and
      // passed on as the exit status.
      bool ok = true;
      {
        // _exit skips destructors, so the inner scope ends the object first. Leaving by _exit also
        // keeps the child from returning through the fixture, whose destructor would remove the
        // folder the other processes still use.
        UserDefaults defaults(std::string(kDomain), folder_.path());
        for (int round = 0; round < kRounds; ++round) {
          defaults.setInteger("child" + std::to_string(child) + "-" + std::to_string(round), round);
          defaults.setInteger("child" + std::to_string(child) + "-last", round);
          ok = defaults.synchronize() && ok;
        }
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All children must have ended before the file is read, or late rounds would be missing from the
  // count.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto defaults = open();
  cf::Dictionary stored = defaults->persistentDomain();
  // Each child leaves 40 numbered keys and one "-last" key, so 4 children make 4 * 41 = 164.
  EXPECT_EQ(stored.size(), std::size_t(kChildren * (kRounds + 1)));
  for (int child = 0; child < kChildren; ++child) {
    // "-last" is overwritten in every round, so the final value is 39; a smaller one would mean
    // that an old value had replaced a newer one.
    EXPECT_EQ(defaults->integerFor("child" + std::to_string(child) + "-last"), kRounds - 1);
    for (int round = 0; round < kRounds; ++round)
      EXPECT_TRUE(defaults->has("child" + std::to_string(child) + "-" + std::to_string(round)))
          << child << " " << round;
  }
}

TEST_F(UserDefaultsTest, ThreadsShareOneObjectSafely) {
  auto defaults = open();
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. defaults can be a reference,
    // since the threads are joined before it goes away.
    threads.emplace_back([&defaults, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(round);
        // Writing, reading and copying the whole domain overlap with other threads' synchronize
        // calls. The read results are dropped, as the overlap is what matters.
        defaults->setInteger(key, round);
        (void)defaults->integerFor(key);
        (void)defaults->persistentDomain();
        // Runs in rounds 0, 10, 20, 30 and 40, so changes from the later rounds can still be
        // pending when the threads end. The synchronize after the joins writes those.
        if (round % 10 == 0) defaults->synchronize();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(defaults->synchronize());
  auto stored = UserDefaults::persistentDomainFor(kDomain, folder_.path());
  ASSERT_TRUE(stored);
  // No two threads share a key, so 4 * 50 = 200 entries must remain.
  EXPECT_EQ(stored->size(), std::size_t(kThreads * kRounds));
}

// ---- Damaged files ----

TEST_F(UserDefaultsTest, ACorruptFileStartsEmptyAndIsKeptAside) {
  // The text starts with the binary property list header, so a check of the first bytes alone
  // would take it for a real one.
  const std::string garbage = "bplist00 this is not a property list";
  writeFile(filePath(), garbage);
  auto defaults = open();
  EXPECT_TRUE(defaults->persistentDomain().empty());
  // The damaged file is moved aside when the object opens, before anything is written.
  EXPECT_FALSE(std::filesystem::exists(filePath()));
  auto copies = corruptCopies(folder_.path(), kDomain);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readWholeFile(copies[0]), garbage);

  defaults->setBool("fresh", true);
  ASSERT_TRUE(defaults->synchronize());
  EXPECT_TRUE(open()->boolFor("fresh"));
  // Compared again after a write, to show that the new file did not touch the copy.
  EXPECT_EQ(readWholeFile(copies[0]), garbage);
}

// The object loads or creates a good file first, so the damage appears later and is met when
// synchronize() reads the file again to merge.
TEST_F(UserDefaultsTest, DamageFoundAtSynchronizeIsKeptAsideAndNoCopyIsOverwritten) {
  auto defaults = open();
  defaults->setInteger("k", 1);
  ASSERT_TRUE(defaults->synchronize());

  // Two damaged files in quick succession, as a broken external writer might leave.
  writeFile(filePath(), "first damage");
  defaults->setInteger("k", 2);
  ASSERT_TRUE(defaults->synchronize());
  // Well-formed, but a domain needs a dictionary at the top, so this counts as damage as well.
  writeFile(filePath(), "<?xml version=\"1.0\"?><plist><array/></plist>");  // not a dictionary
  defaults->setInteger("k", 3);
  ASSERT_TRUE(defaults->synchronize());

  auto copies = corruptCopies(folder_.path(), kDomain);
  ASSERT_EQ(copies.size(), 2u);
  // The names need not sort in the order of the damage, so the contents are sorted instead. "<"
  // comes before "f", which puts the array file first.
  std::vector<std::string> contents = {readWholeFile(copies[0]), readWholeFile(copies[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents[0], "<?xml version=\"1.0\"?><plist><array/></plist>");
  EXPECT_EQ(contents[1], "first damage");
  // Only this object's pending change survives the damage: the rest of the domain was lost.
  auto stored = UserDefaults::persistentDomainFor(kDomain, folder_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (cf::Dictionary{{"k", cf::Value::integer(3)}}));
}

TEST_F(UserDefaultsTest, AFailedWriteKeepsTheChangeForTheNextSynchronize) {
  auto defaults = open();
  defaults->setInteger("k", 1);
  ASSERT_TRUE(defaults->synchronize());
  std::filesystem::permissions(
      folder_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  defaults->setInteger("k", 2);
  {
    // Root writes into any folder: the calls answer as the folder answers everyone else.
    fs::testing::ScriptedFiles files;
    // Making the temporary file fails, so the write stops before the existing domain file is
    // replaced.
    files.onMakeTemporary = fs::testing::failing<std::string&>(EACCES);
    fs::testing::InstalledFiles installed(files);
    EXPECT_FALSE(defaults->synchronize());
  }
  // The reported error must carry the system's own reason, not just say that writing failed.
  EXPECT_NE(defaults->lastError().find(std::strerror(EACCES)), std::string::npos)
      << defaults->lastError();
  // The failed write leaves the new value readable and still pending, which the successful retry
  // below relies on.
  EXPECT_EQ(defaults->integerFor("k"), 2);
  // Write permission has to be back for the retry, and the fixture needs it too to empty the
  // folder.
  std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(defaults->synchronize());
  EXPECT_EQ(open()->integerFor("k"), 2);
}

TEST_F(UserDefaultsTest, AWriteThatCannotHappenIsReportedAndNothingIsLost) {
  // The domain's file name is one byte longer than any name the folder can hold:
  // every write fails.
  const std::string domain(250, 'd');
  auto defaults = open(domain);
  defaults->setString("k", "kept");
  EXPECT_FALSE(defaults->synchronize());
  EXPECT_EQ(defaults->stringFor("k"), "kept");
  std::error_code error;
  // Asking about so long a name is itself an error; the error_code overload returns false where
  // the other would throw.
  EXPECT_FALSE(std::filesystem::exists(filePath(domain), error));
}

// A domain file that is there but cannot be read is not damaged: it stays where
// and as it is, the object runs without saved values and refuses every write.
TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsLeftAloneAndNeverWrittenOver) {
  const struct {
    const char* what;
    // Set where the outcome hangs on permission bits, which root bypasses. Just that case needs
    // scripted answers; a FIFO and a folder are unreadable as files for root as well.
    bool rootReadsIt;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a FIFO", false,
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", false, [](const std::string& path) { std::filesystem::create_directory(path); }},
      {"a file without read permission", true,
       [](const std::string& path) {
         // Valid saved content, so that the end of the test can tell an untouched file from a
         // rewritten one.
         cf::Dictionary saved{{"kept", cf::Value::string("yes")}};
         writeFile(path, cf::plist::writeXml(cf::Value::dictionary(saved)).valueOr(""));
         // Write-only on purpose: writing would be permitted, so the refusal has to come from the
         // failed read.
         std::filesystem::permissions(path, std::filesystem::perms::owner_write);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(filePath());
    c.make(filePath());
    // symlink_status looks at the entry without opening it, which matters for a FIFO, where an
    // ordinary open for reading waits for a writer.
    const auto typeBefore = std::filesystem::symlink_status(filePath()).type();
    // Root reads any file: the calls answer as the file's mode answers everyone else.
    fs::testing::ScriptedFiles files;
    const std::string unreadable = filePath();
    if (c.rootReadsIt)
      files.onOpen = [&files, unreadable](const char* path, int flags, mode_t mode) {
        // O_ACCMODE masks out the access bits of flags, so read-only and read-write opens of this
        // one path fail while write-only ones pass.
        if (path == unreadable && (flags & O_ACCMODE) != O_WRONLY) {
          errno = EACCES;
          return -1;
        }
        // Everything else goes to the real system call, so files beside the domain file behave
        // normally.
        return files.systemOpen(path, flags, mode);
      };
    // Held in an optional so that the script can be taken out before the scope ends, ahead of the
    // final reads with real permissions.
    std::optional<fs::testing::InstalledFiles> installed;
    installed.emplace(files);

    ::testing::internal::CaptureStderr();
    auto defaults = open();
    EXPECT_TRUE(defaults->persistentDomain().empty());
    defaults->setString("new", "value");
    EXPECT_EQ(defaults->stringFor("new"), "value");
    EXPECT_FALSE(defaults->synchronize());
    EXPECT_NE(defaults->lastError().find(filePath()), std::string::npos) << defaults->lastError();
    // The first refusal must not clear the state that caused it; a second call that succeeded
    // would overwrite the file.
    EXPECT_FALSE(defaults->synchronize());
    // The object has to end while stderr is still captured, so that a message from its last write
    // would be counted too.
    defaults.reset();  // the write at the end is refused too
    const std::string logged = ::testing::internal::GetCapturedStderr();

    const std::string said = "user defaults " + std::string(kDomain) + ":";
    std::size_t lines = 0;
    // Counts how often the prefix occurs, searching on from one character past each hit.
    for (std::size_t at = logged.find(said); at != std::string::npos;
         at = logged.find(said, at + 1))
      ++lines;
    // Opening, two refused synchronize calls and the refused write at the end together produce one
    // message.
    EXPECT_EQ(lines, 1u) << logged;
    // A changed type would mean that the FIFO or folder had been replaced by an ordinary file.
    EXPECT_EQ(std::filesystem::symlink_status(filePath()).type(), typeBefore);
    EXPECT_TRUE(corruptCopies(folder_.path(), kDomain).empty());
    installed.reset();
    // With the mode restored, the old value is readable again and "new" never reached the file.
    if (c.rootReadsIt) {
      std::filesystem::permissions(filePath(), std::filesystem::perms::owner_all);
      EXPECT_EQ(open()->stringFor("kept"), "yes");
      EXPECT_FALSE(open()->has("new"));
    }
  }
}

// A truncated file was read and failed to parse: it is damaged and kept aside.
TEST_F(UserDefaultsTest, ATruncatedFileIsKeptAsideAndALinkIsFollowed) {
  cf::Dictionary saved{{"k", cf::Value::string("v")}};
  const std::optional<cf::Bytes> whole = cf::plist::writeBinary(cf::Value::dictionary(saved));
  ASSERT_TRUE(whole);
  const std::string bytes(whole->begin(), whole->end());
  writeFile(folder_ / "real.plist", bytes);
  // The domain file is now a link to a good file elsewhere, so a check for ordinary files must
  // look at the target and not at the link.
  std::filesystem::create_symlink(folder_ / "real.plist", filePath());
  EXPECT_EQ(open()->stringFor("k"), "v");

  // Removes the link, not its target. Without this step, writeFile would write through the link
  // into real.plist.
  std::filesystem::remove(filePath());
  // A binary property list keeps its trailer at the end, so losing 3 bytes makes the whole file
  // unparsable although its header is intact.
  writeFile(filePath(), bytes.substr(0, bytes.size() - 3));
  EXPECT_TRUE(open()->persistentDomain().empty());
  const auto copies = corruptCopies(folder_.path(), kDomain);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readWholeFile(copies[0]), bytes.substr(0, bytes.size() - 3));
}

// ---- The standard object ----

class StandardDefaultsTest : public ::testing::Test {
 protected:
  // The standard object is shared by the whole process. It is reset last, once HOME and the main
  // bundle are in place, because the next standard() call takes its domain and folder from them.
  void SetUp() override {
    // savedHome_ stays empty when HOME was not set, so TearDown can unset it again instead of
    // leaving an empty value.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    Bundle::setMainForTesting(nullptr);
    UserDefaults::setStandardDomain({});
  }
  void TearDown() override {
    UserDefaults::setStandardDomain({});
    Bundle::setMainForTesting(nullptr);
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  TempFolder home_;
  std::optional<std::string> savedHome_;
};

TEST_F(StandardDefaultsTest, WithoutABundleUsesTheFallbackDomainUnderHome) {
  auto defaults = UserDefaults::standard();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->domain(), UserDefaults::kFallbackDomain);
  // Repeated calls give the same object, so callers share its pending changes.
  EXPECT_EQ(UserDefaults::standard(), defaults);
  defaults->setBool("k", true);
  ASSERT_TRUE(defaults->synchronize());
  // The new home folder starts empty, so the write has to create Library/Preferences as well.
  EXPECT_TRUE(std::filesystem::exists(home_.path() + "/Library/Preferences/" +
                                      std::string(UserDefaults::kFallbackDomain) + ".plist"));
}

TEST_F(StandardDefaultsTest, ChangesNeverSynchronizedAreWrittenAtExit) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child never calls synchronize(), so the value can reach the file just through the
    // object's destruction at exit. HOME is inherited across the fork, which puts the file in the
    // parent's temporary folder.
    UserDefaults::standard()->setInteger("atExit", 7);
    std::exit(0);  // runs the static destructors, unlike _exit
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto stored = UserDefaults::persistentDomainFor(UserDefaults::kFallbackDomain,
                                                  home_.path() + "/Library/Preferences");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("atExit"), cf::Value::integer(7));
}

TEST_F(StandardDefaultsTest, FollowsTheMainBundleOrAnExplicitDomain) {
  writeFile(home_ / "App.app/Contents/Info.plist",
            R"(<?xml version="1.0"?><plist><dict><key>CFBundleIdentifier</key>)"
            R"(<string>com.example.bundled</string></dict></plist>)");
  // The bundle is set before the reset, so that the next standard() call picks its domain from the
  // identifier in Info.plist.
  Bundle::setMainForTesting(Bundle::atPath(home_ / "App.app"));
  UserDefaults::setStandardDomain({});
  EXPECT_EQ(UserDefaults::standard()->domain(), "com.example.bundled");

  // Keeps the bundle's object across the switch. The last check shows that a holder goes on using
  // its old domain, while new calls to standard() get the chosen one.
  auto held = UserDefaults::standard();
  UserDefaults::setStandardDomain("com.example.chosen", home_ / "prefs");
  EXPECT_EQ(UserDefaults::standard()->domain(), "com.example.chosen");
  EXPECT_EQ(UserDefaults::standard()->filePath(), home_ / "prefs/com.example.chosen.plist");
  EXPECT_EQ(held->domain(), "com.example.bundled");
}

}  // namespace
}  // namespace ostrel::foundation
