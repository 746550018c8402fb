// The tool's codecs: Qt's GUI library is loaded, with the module libretinex_qt_codecs.so beside
// the executable, the first time a picture needs one of Qt's readers or writers. A run that reads
// BMP and JPEG and writes PNG and BMP never loads it, and starts about 20 ms sooner.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "codecs/qt_codecs.h"

namespace codecs {
namespace {

constexpr const char* kModuleName = "libretinex_qt_codecs.so";

std::mutex mutex;
QtCodecs* loaded = nullptr;                               // guarded by `mutex`
void (*messageReport)(const std::string&) = nullptr;     // guarded by `mutex`

QtCodecs* Load() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string path = error ? std::string(kModuleName) : (executable.parent_path() / kModuleName).string();
  void* const module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    throw std::runtime_error(std::string("Qt's picture readers and writers could not be loaded (") +
                             (why != nullptr ? why : path.c_str()) + ")");
  }
  using Entry = QtCodecs* (*)(int);
  const auto entry = reinterpret_cast<Entry>(::dlsym(module, "RetinexQtCodecs"));
  QtCodecs* const codecs = entry != nullptr ? entry(kQtCodecsInterface) : nullptr;
  if (codecs == nullptr) {
    throw std::runtime_error("Qt's picture readers and writers could not be loaded (" + path +
                             " is not this program's module)");
  }
  if (messageReport != nullptr) codecs->QuietMessages(messageReport);
  return codecs;  // never unloaded: Qt keeps what it made until the process ends
}

}  // namespace

QtCodecs& Qt() {
  const std::lock_guard<std::mutex> lock(mutex);
  if (loaded == nullptr) loaded = Load();  // a failure is reported, and tried again next time
  return *loaded;
}

// This program never makes a GUI application, so Qt records its fallback of 100 dots per inch.
std::int32_t DefaultDotsPerMeter() { return 3937; }

void QuietQtMessages(void (*report)(const std::string& message)) {
  const std::lock_guard<std::mutex> lock(mutex);
  messageReport = report;
  if (loaded != nullptr) loaded->QuietMessages(report);
}

}  // namespace codecs
