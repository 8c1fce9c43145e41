// A temporary folder for one test, removed with its contents afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ostrel::foundation::testing {

class TempFolder {
 public:
  // mkdtemp fills in the X characters inside pattern's own buffer and returns that buffer, or null
  // on failure. On failure path_ stays empty, and the destructor then removes nothing.
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "foundation-test-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // With two owners of one path, the first destroyed would delete the folder under the other.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Writes a file, creating its folders.
inline void writeFile(const std::string& path, std::string_view contents) {
  // An ofstream does not create missing folders, so they have to exist before it opens the file.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), std::streamsize(contents.size()));
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ostrel::foundation::testing
