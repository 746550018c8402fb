#pragma once
// A picture file opened once, for reading only: the checks are made on the open descriptor and
// every read goes through it, so the file that was checked is the file that is read, whatever
// happens to its name meanwhile.
#include <cstdint>
#include <string>

#include "loader/picture_loader.h"

namespace loader {

// Throws the PictureLoadError whose message is "PATH: WHY".
[[noreturn]] void FailLoad(const std::string& path, PictureLoadError::Kind kind, const std::string& why);

class PictureFile {
 public:
  // Opens `path` (its bytes as given, whatever their encoding) without blocking and without
  // acquiring a controlling terminal, close-on-exec. Throws PictureLoadError when it is missing,
  // cannot be opened, is not a regular file, or is empty.
  explicit PictureFile(const std::string& path);
  ~PictureFile();
  PictureFile(const PictureFile&) = delete;
  PictureFile& operator=(const PictureFile&) = delete;

  int Descriptor() const { return fd_; }
  std::uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

  // Up to `count` bytes from `offset` (fewer at the end of the file). Throws PictureLoadError
  // (unreadable) when the system refuses the read.
  std::string ReadAt(std::uint64_t offset, std::size_t count) const;
  // The same into `to`: the number of bytes read, fewer than `count` only at the end of the file.
  std::size_t ReadInto(std::uint64_t offset, void* to, std::size_t count) const;

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Reads a file's bytes in order, through a buffer, from a starting offset; for walking a format's
// segments or codes without holding the file in memory.
class ByteStream {
 public:
  ByteStream(const PictureFile& file, std::uint64_t offset);
  // The next byte, or -1 at the end of the file.
  int Next() {
    if (at_ == buffer_.size() && !Refill()) return -1;
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  // Skips `count` bytes; false when the file ends first.
  bool Skip(std::uint64_t count);
  // Skips the bytes up to the next one equal to `value` (which is left to read), or to the end of
  // the file; returns how many were skipped.
  std::uint64_t SkipUntil(unsigned char value);
  std::uint64_t Position() const { return start_ + at_; }

 private:
  bool Refill();
  const PictureFile& file_;
  std::uint64_t start_;  // file offset of buffer_[0]
  std::string buffer_;
  std::size_t at_ = 0;
};

}  // namespace loader
