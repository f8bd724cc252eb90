// A fresh directory below the system's temporary directory
// (quorvel-NAME.XXXXXX), owned by one test and removed with everything in it
// when that test lets go of it, also where a test took permissions away from
// some of its directories.
//
// Header-only, from quorvel_test_support. Not safe for concurrent use; each
// instance has a directory of its own, so parallel tests do not meet.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel::testing {

class TempDir {
 public:
  // `name` shows in the directory's name, so a left-over one says whose it is.
  explicit TempDir(const std::string& name = "test") {
    std::string pattern = (std::filesystem::temp_directory_path() / ("quorvel-" + name + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    Unlock(path_);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when no directory could be made (the test has failed); path() is
  // "" then.
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  // Gives the owner back full rights on `dir` and each directory below it,
  // so that removing them cannot fail on a mode a test set.
  static void Unlock(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) Unlock(entry.path());
    }
  }

  std::string path_;
};

}  // namespace quorvel::testing
