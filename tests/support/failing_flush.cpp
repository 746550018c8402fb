// Loaded into the tool with LD_PRELOAD, makes one of the calls that flush a file to the disk fail
// with EIO, as a failing disk would: RETINEX_TEST_FAILING_FLUSH names it ("fdatasync" or "fsync").
// The other calls go to the system.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool Fails(const char* call) {
  const char* failing = std::getenv("RETINEX_TEST_FAILING_FLUSH");
  return failing != nullptr && std::strcmp(failing, call) == 0;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
  if (Fails("fdatasync")) {
    errno = EIO;
    return -1;
  }
  static const auto next = Next<int (*)(int)>("fdatasync");
  return next(fd);
}

extern "C" int fsync(int fd) {
  if (Fails("fsync")) {
    errno = EIO;
    return -1;
  }
  static const auto next = Next<int (*)(int)>("fsync");
  return next(fd);
}
