// The texts the sources hand to the localisation functions, found by reading
// the sources: each literal (or named string constant) passed to CRL, CRLStd
// or CRLFormat is its own key; each CRLKey-style call gives a key and the
// English default written next to it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ostrel::app::testing {

struct SourceText {
  std::string english;  // the English text (equal to the key for a self-keyed text)
  std::string where;    // file, for messages
};

// A literal's value: escapes (\n \t \" \\ \uXXXX \xNN) decoded to UTF-8.
std::string unescapeLiteral(const std::string& body);

// key -> English, for every source file under `root` outside tests, build and
// hidden folders. Self-keyed texts map to themselves.
std::map<std::string, SourceText> scanSourceTexts(const std::filesystem::path& root);

// The same scan over one text (for checking the scanner itself); `constants`
// resolves named string constants used as arguments.
std::map<std::string, SourceText> scanText(const std::string& source, const std::string& where,
                                           const std::map<std::string, std::string>& constants);

// Named string constants (kName = "..." "...") of one source text.
std::map<std::string, std::string> scanConstants(const std::string& source);

}  // namespace ostrel::app::testing
