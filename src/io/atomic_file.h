#pragma once
// A file written completely or not at all.
//
// The bytes go to a new temporary file in the target's folder (created exclusively, with a short
// name so that it stays within the file-name limit whatever the target's name). Every write is
// checked; Commit flushes the file to the disk (fsync), closes it (checked), renames it over the
// target and flushes the folder. A large file is flushed in parts while it is written, so the
// flush at the commit finds only the last part left. Until Commit has renamed it, the target is untouched: an old file
// stays byte for byte as it was. A failure at any step, or destruction without Commit, removes
// the temporary file. Failures are io::FileError with the system's reason and the target's name.
//
// Paths are the system's bytes (std::filesystem::path on Linux holds them as they are).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace io {

class BackgroundFlush;

// what() is "<file>: <reason>"; Reason() is the part after the file's name.
class FileError : public std::runtime_error {
 public:
  FileError(const std::filesystem::path& file, const std::string& reason)
      : std::runtime_error(file.string() + ": " + reason), reason_(reason) {}
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

class AtomicFile {
 public:
  // Creates the temporary file beside `target`. Throws FileError when the folder does not exist,
  // is not a folder or cannot be written.
  explicit AtomicFile(std::filesystem::path target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes; short writes are continued, EINTR retried, every error thrown.
  void Write(std::span<const std::byte> bytes);
  void Write(const void* data, std::size_t size) {
    Write(std::span<const std::byte>(static_cast<const std::byte*>(data), size));
  }

  // fsync, close, rename over the target, fsync of the folder. After it the object holds nothing.
  void Commit();

  // Gives up: removes the temporary file (also what the destructor does without Commit).
  void Discard() noexcept;

  const std::filesystem::path& Target() const { return target_; }

 private:
  [[noreturn]] void Fail(const std::string& what, int error);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::uint64_t written_ = 0;        // bytes written so far
  std::uint64_t flushRequested_ = 0;  // bytes written when a flush was last asked for
  std::unique_ptr<BackgroundFlush> flush_;  // made once the file grows large
  bool noFlushThread_ = false;              // none could be made: the commit flushes it all
};

// Throws FileError unless `target`'s folder exists, is a folder and can be written into (checked
// before expensive work whose result would go there). A target that exists must not be a folder.
void CheckCanWrite(const std::filesystem::path& target);

// The system's text for an errno value ("No space left on device").
std::string SystemReason(int error);

}  // namespace io
