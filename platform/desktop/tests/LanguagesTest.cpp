/*
 * Checks how locale variables become language tags, using tables of made-up environments instead
 * of the process's own. Each row goes through environmentOf(), which turns a map into the lookup
 * function that preferredLanguages() and timeLocaleTag() take. The first yields a list, the second
 * a single tag that is empty when no locale applies.
 */
#include "platform/desktop/Languages.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrel::desktop {
namespace {

// The map is captured by value, so the lookup outlives the argument. An absent name gives nullopt
// while an empty value stays an empty string, and the tables use both.
Environment environmentOf(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PreferredLanguages, FollowTheLocaleVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> expected;
  };
  // In the row with "::en_GB::C:en_GB", the empty parts and C drop out and the repeats, LANG's
  // included, merge into one "en-GB".
  const Case cases[] = {
      {{{"LANGUAGE", "pt_PT:fr"}}, {"pt-PT", "fr"}},
      {{{"LC_ALL", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{}, {}},
      {{{"LC_ALL", "de_DE.UTF-8@euro"}}, {"de-DE"}},
      // LANGUAGE first, then only the first set of LC_ALL, LC_MESSAGES, LANG.
      {{{"LANGUAGE", "fr"}, {"LC_ALL", "it_IT"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "nl_NL"}}, {"fr", "it-IT"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "es_ES.UTF-8"}, {"LANG", "nl_NL"}}, {"es-ES"}},
      {{{"LANGUAGE", "::en_GB::C:en_GB"}, {"LANG", "en_GB.UTF-8"}}, {"en-GB"}},
      {{{"LANGUAGE", ""}, {"LANG", "ja_JP.eucJP"}}, {"ja-JP"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.environment) label += k + "=" + v + " ";
    EXPECT_EQ(preferredLanguages(environmentOf(c.environment)), c.expected) << label;
  }
}


TEST(TimeLocaleTag, TakesTheFirstSetOfLcAllLcTimeAndLang) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string expected;
  };
  // An empty LC_ALL is passed over, but LC_TIME=C counts as set: it ends the search with an empty
  // tag, and LANG=en_GB is not used.
  const Case cases[] = {
      {{{"LC_TIME", "en_GB.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "en-GB"},
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_TIME", "en_GB.UTF-8"}}, "de-DE"},
      // The interface language does not count.
      {{{"LANGUAGE", "fr"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US.UTF-8"}}, "en-US"},
      {{{"LC_ALL", ""}, {"LC_TIME", "C"}, {"LANG", "en_GB"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(timeLocaleTag(environmentOf(c.environment)), c.expected);
}

}  // namespace
}  // namespace ostrel::desktop
