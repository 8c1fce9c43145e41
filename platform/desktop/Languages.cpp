/*
 * Reads locale variables through a lookup function passed in by the caller and reduces their
 * values to language tags; only processEnvironment touches the real environment.
 */
#include "platform/desktop/Languages.h"

#include <algorithm>
#include <cstdlib>

namespace ostrel::desktop {

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::string languageTagFromLocale(const std::string& locale) {
  // Without a dot or at sign the whole text is kept. "C.UTF-8" is cut to "C" first and so gives an
  // empty tag too.
  std::string base = locale.substr(0, locale.find_first_of(".@"));
  if (base.empty() || base == "C" || base == "POSIX") return {};
  std::replace(base.begin(), base.end(), '_', '-');
  return base;
}

std::string timeLocaleTag(const Environment& environment) {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    auto value = environment(name);
    // An empty variable counts as unset, but "C" ends the search: LC_ALL=C with LANG=de_DE gives
    // no tag.
    if (value && !value->empty()) return languageTagFromLocale(*value);
  }
  return {};
}

std::vector<std::string> preferredLanguages(const Environment& environment) {
  std::vector<std::string> tags;
  auto add = [&](const std::string& locale) {
    std::string tag = languageTagFromLocale(locale);
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  };
  if (auto list = environment("LANGUAGE")) {
    std::size_t start = 0;
    // The bound includes size() so that an empty last entry ends the loop normally; add drops it.
    while (start <= list->size()) {
      std::size_t end = list->find(':', start);
      if (end == std::string::npos) end = list->size();
      add(list->substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = environment(name);
    if (value && !value->empty()) {
      add(*value);
      break;
    }
  }
  return tags;
}

}  // namespace ostrel::desktop
