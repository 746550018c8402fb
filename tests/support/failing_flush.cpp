// Loaded into the tool with LD_PRELOAD, makes one of the calls that flush a file to the disk fail
// with EIO, as a failing disk would: RETINEX_TEST_FAILING_FLUSH names it ("fdatasync" or "fsync").
// The other calls go to the system.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using FlushCall = int (*)(int);

// EIO when `name` is the call to fail, else what `next` (the system's call of that name) returns.
int FlushOrFail(const char* name, FlushCall next, int fd) {
  const char* failing = std::getenv("RETINEX_TEST_FAILING_FLUSH");
  if (failing != nullptr && std::strcmp(failing, name) == 0) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}

FlushCall Next(const char* name) { return reinterpret_cast<FlushCall>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fdatasync(int fd) {
  static const FlushCall next = Next("fdatasync");
  return FlushOrFail("fdatasync", next, fd);
}

extern "C" int fsync(int fd) {
  static const FlushCall next = Next("fsync");
  return FlushOrFail("fsync", next, fd);
}
