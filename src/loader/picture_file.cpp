#include "loader/picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loader/picture_loader.h"

namespace loader {

namespace {

using Kind = PictureLoadError::Kind;

[[noreturn]] void Fail(const std::string& path, Kind kind, const std::string& why) { FailLoad(path, kind, why); }

std::string CannotBeRead(int code) { return std::string("cannot be read (") + std::strerror(code) + ")"; }

}  // namespace

void FailLoad(const std::string& path, PictureLoadError::Kind kind, const std::string& why) {
  throw PictureLoadError(kind, path, path + ": " + why);
}

PictureFile::PictureFile(const std::string& path) : path_(path) {
  if (path.empty()) Fail(path, Kind::Missing, "no such file (the name is empty)");
  if (path.find('\0') != std::string::npos) Fail(path, Kind::Missing, "no such file (the name holds a zero byte)");
  // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting for a writer; the
  // descriptor is then refused below as not a regular file.
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) Fail(path, Kind::Missing, "no such file");
    if (code == ENXIO || code == ENODEV) Fail(path, Kind::NotAFile, "is not a regular file");
    Fail(path, Kind::Unreadable, CannotBeRead(code));
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    const int code = errno;
    ::close(fd_);
    Fail(path, Kind::Unreadable, CannotBeRead(code));
  }
  const auto refuse = [&](Kind kind, const std::string& why) {
    ::close(fd_);
    Fail(path, kind, why);
  };
  if (S_ISDIR(status.st_mode)) refuse(Kind::NotAFile, "is a directory, not a picture file");
  if (!S_ISREG(status.st_mode)) refuse(Kind::NotAFile, "is not a regular file");
  if (status.st_size == 0) refuse(Kind::Empty, "is empty (0 bytes)");
  size_ = static_cast<std::uint64_t>(status.st_size);
  // Reads from a regular file do not block; clear the flag all the same so that a decoder never
  // sees EAGAIN.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

PictureFile::~PictureFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PictureFile::ReadAt(std::uint64_t offset, std::size_t count) const {
  std::string bytes(count, '\0');
  bytes.resize(ReadInto(offset, bytes.data(), count));
  return bytes;
}

std::size_t PictureFile::ReadInto(std::uint64_t offset, void* to, std::size_t count) const {
  auto* bytes = static_cast<char*>(to);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(path_, Kind::Unreadable, CannotBeRead(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

ByteStream::ByteStream(const PictureFile& file, std::uint64_t offset) : file_(file), start_(offset) {}

bool ByteStream::Refill() {
  start_ += buffer_.size();
  at_ = 0;
  buffer_ = start_ < file_.Size() ? file_.ReadAt(start_, 1 << 16) : std::string();
  return !buffer_.empty();
}

std::uint64_t ByteStream::SkipUntil(unsigned char value) {
  std::uint64_t skipped = 0;
  while (at_ < buffer_.size() || Refill()) {
    const char* from = buffer_.data() + at_;
    const auto* found = static_cast<const char*>(std::memchr(from, value, buffer_.size() - at_));
    if (found != nullptr) {
      skipped += static_cast<std::uint64_t>(found - from);
      at_ += static_cast<std::size_t>(found - from);
      return skipped;
    }
    skipped += buffer_.size() - at_;
    at_ = buffer_.size();
  }
  return skipped;
}

bool ByteStream::Skip(std::uint64_t count) {
  const std::uint64_t left = buffer_.size() - at_;
  if (count <= left) {
    at_ += static_cast<std::size_t>(count);
    return true;
  }
  const std::uint64_t target = Position() + count;
  start_ = target;
  buffer_.clear();
  at_ = 0;
  return target <= file_.Size();
}

}  // namespace loader
