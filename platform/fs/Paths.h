// Where files live: fixed system paths through one system root, the user's
// folders in the macOS layout under $HOME, and a private temporary folder.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::fs {

// The root that fixed system paths resolve under: "/" in production, a
// temporary folder in tests. Set it before any other thread starts.
void setSystemRoot(std::string root);
const std::string& systemRoot();

// "/Applications/Corvale.app" -> "<root>/Applications/Corvale.app". The path must be absolute.
std::string systemPath(std::string_view absolutePath);

// $HOME (or the password database's home when unset); empty when neither is known.
std::string homeFolder();
std::string applicationSupportFolder();  // $HOME/Library/Application Support
std::string cachesFolder();              // $HOME/Library/Caches
std::string diagnosticReportsFolder();   // $HOME/Library/Logs/DiagnosticReports
std::string preferencesFolder();         // $HOME/Library/Preferences
std::string downloadsFolder();           // $HOME/Downloads

// A temporary folder that belongs to this user alone (mode 0700, owned by the
// user, no link in its last component), created on first use; empty on failure.
std::string userTemporaryFolder();

// Creates a folder and its missing parents with the given mode for new folders.
bool makeFolders(const std::string& path, unsigned mode = 0700);

}  // namespace ostrel::fs
