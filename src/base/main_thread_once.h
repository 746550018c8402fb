#pragma once
// Work that has to be done on the program's main thread, once, and only when some thread needs
// what it makes: the main thread serves the requests while the others work, and a thread that
// needs the work waits until it is done.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace retinex {

class MainThreadOnce {
 public:
  // Made on the main thread, which is the one that will do `work`.
  explicit MainThreadOnce(std::function<void()> work);
  MainThreadOnce(const MainThreadOnce&) = delete;
  MainThreadOnce& operator=(const MainThreadOnce&) = delete;

  // Returns once the work is done: at once when it was, on the main thread by doing it there,
  // and on any other thread by asking the main thread (which must be in Serve()) and waiting.
  // Throws std::logic_error when asked from another thread after Serve() has returned.
  void Need();

  // On the main thread: does the work when asked, until Stop(); then returns.
  void Serve();
  // From any thread: Serve() returns once it has done what it was asked.
  void Stop();

  bool Done() const;

 private:
  void RunHere(std::unique_lock<std::mutex>& lock);

  std::function<void()> work_;
  const std::thread::id mainThread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool running_ = false;
  bool done_ = false;
  bool stopped_ = false;
};

}  // namespace retinex
