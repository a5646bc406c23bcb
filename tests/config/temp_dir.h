/*
 * Gives the config tests a scratch folder and byte-exact file access, with paths passed around as
 * UTF-8 strings. U8 and FromU8 convert at the filesystem boundary, so the helpers taking strings
 * accept what TempDir::Path returns. The folder lives as long as its TempDir, so files must be
 * read or listed before that object goes out of scope.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace velmora::config::testing {

inline std::string U8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
inline std::filesystem::path FromU8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// A fresh folder under the system's temporary folder, deleted with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter separates two folders made within the same clock tick.
    root_ = std::filesystem::temp_directory_path() /
            ("velmora-config-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(root_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    // Folders the tests made private must be writable again to be emptied.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& Root() const { return root_; }
  // The UTF-8 path of name inside the folder.
  std::string Path(std::string_view name) const { return U8(root_ / FromU8(name)); }

 private:
  std::filesystem::path root_;
};

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(FromU8(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns from the enclosing function, which therefore has to return void.
  ASSERT_TRUE(out.good()) << path;
}

// A file that can't be opened reads as an empty string.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(FromU8(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a folder.
inline std::set<std::string> Names(const std::string& dir) {
  // A set, because directory iteration has no fixed order.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FromU8(dir))) {
    names.insert(U8(entry.path().filename()));
  }
  return names;
}

}  // namespace velmora::config::testing
