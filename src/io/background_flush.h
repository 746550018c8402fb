#pragma once
// Flushes a file that is still being written to the disk (fdatasync) on a thread of its own.
//
// On a disk with a write cache, the flush at the end of a large file waits for the whole file to
// reach the disk; flushed in parts while the rest is still being made, only the last part is
// left for it. The flushes here make nothing safe by themselves: the writer still flushes the
// whole file at its end. They can fail, though, and a failure here is one the end's flush may no
// longer report (the system reports a write-back error once), so Stop() returns it to be reported.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace io {

class BackgroundFlush {
 public:
  // Starts the thread. Throws std::system_error when no thread can be made.
  explicit BackgroundFlush(int fd);
  // Stops as Stop() does; an error not taken by Stop() is dropped (the file is given up).
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Asks for a flush of everything written so far. Returns at once; requests made while a flush
  // runs are served by one more flush after it.
  void Request();

  // Waits for the flush that is running, if any (a requested one that has not started is not
  // run: the caller flushes the whole file next), ends the thread, and returns the errno of the
  // first flush that failed, or 0.
  int Stop() noexcept;

 private:
  void Run();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  int error_ = 0;           // guarded by mutex_
  std::thread thread_;
};

}  // namespace io
