#include "io/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <system_error>

#include "io/background_flush.h"

namespace io {
namespace {

// How much is written between two flushes of a large file. Each takes a few milliseconds on a
// disk that writes a gigabyte a second; the commit's flush is left with at most this much.
constexpr std::uint64_t kFlushEvery = std::uint64_t{2} << 20;

std::filesystem::path FolderOf(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// "." + 12 random letters + ".tmp": 17 bytes, whatever the target's name, so a target name at the
// file-name limit can still be replaced.
std::string TemporaryName() {
  static std::atomic<unsigned> counter{0};
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::mt19937_64 random(device() ^ (static_cast<std::uint64_t>(::getpid()) << 20) ^
                         counter.fetch_add(1));
  std::string name = ".";
  for (int i = 0; i < 12; ++i) name += letters[random() % (sizeof letters - 1)];
  return name + ".tmp";
}

}  // namespace

std::string SystemReason(int error) { return std::generic_category().message(error); }

void CheckCanWrite(const std::filesystem::path& target) {
  const std::filesystem::path folder = FolderOf(target);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    throw FileError(target, "cannot write into " + folder.string() + ": " +
                    SystemReason(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    throw FileError(target, "cannot write into " + folder.string() +
                    ": not a directory");
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw FileError(target, "cannot write into " + folder.string() + ": " +
                    SystemReason(errno));
  }
  if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw FileError(target, "is a directory");
  }
}

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
  const std::filesystem::path folder = FolderOf(target_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = folder / TemporaryName();
    // 0666 less the umask: the permissions any newly created file gets, not the 0600 of
    // temporary-file helpers.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          0666);
    if (fd >= 0) {
      fd_ = fd;
      temporary_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) {
      const int error = errno;
      throw FileError(target_, "cannot create a file in " + folder.string() + ": " +
                      SystemReason(error));
    }
  }
  throw FileError(target_, "cannot create a temporary file in " + folder.string());
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() noexcept {
  flush_.reset();  // its flush ends before the file is closed
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

void AtomicFile::Fail(const std::string& what, int error) {
  Discard();
  throw FileError(target_, what + ": " + SystemReason(error));
}

void AtomicFile::Write(std::span<const std::byte> bytes) {
  if (fd_ < 0) throw FileError(target_, "the file is no longer open for writing");
  const std::byte* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("writing failed", errno);
    }
    if (written == 0) Fail("writing failed", EIO);
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  written_ += bytes.size();
  // A large file is flushed to the disk in parts, by a thread of its own, while the rest is still
  // being made: the commit's flush then waits only for the last part.
  if (written_ - flushRequested_ >= kFlushEvery && !noFlushThread_) {
    if (!flush_) {
      try {
        flush_ = std::make_unique<BackgroundFlush>(fd_);
      } catch (const std::system_error&) {
        noFlushThread_ = true;
        return;
      }
    }
    flush_->Request();
    flushRequested_ = written_;
  }
}

void AtomicFile::Commit() {
  if (fd_ < 0) throw FileError(target_, "the file is no longer open for writing");
  if (flush_) {
    const int error = flush_->Stop();
    flush_.reset();
    if (error != 0) Fail("flushing to the disk failed", error);
  }
  if (::fsync(fd_) != 0) Fail("flushing to the disk failed", errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail("closing failed", errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) Fail("renaming into place failed", errno);
  temporary_.clear();
  // The rename itself reaches the disk with the folder's flush; a failure here cannot be undone
  // and the file is complete, so it is not an error of the write.
  const int folder = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

}  // namespace io
