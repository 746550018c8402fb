/*
 * Names the directory from the process id and a process-wide counter, clears any leftover of that
 * name, then creates it. Copying is deleted so that only one object ever removes the directory.
 */
#pragma once
// A fresh directory for one test's files, removed with everything in it when the test ends.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace fixtures {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test processes apart, and the counter keeps several TempDirs
    // in one process apart.
    path_ = std::filesystem::temp_directory_path() /
            ("retinex-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions are added before removal so the directory can be read and entered, and
    // errors are swallowed so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace fixtures
