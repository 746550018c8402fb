// The module the tool loads when a picture needs Qt (qt_codecs_loaded.cpp): its one entry point.
#include "codecs/qt_codecs_impl.h"

extern "C" __attribute__((visibility("default"))) codecs::QtCodecs* RetinexQtCodecs() {
  return &codecs::QtCodecsOfThisLibrary();
}
