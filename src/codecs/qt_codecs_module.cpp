// The module the tool loads when a picture needs Qt (qt_codecs_loaded.cpp): its one entry point,
// which gives the codecs only to a caller built with the same interface.
#include "codecs/qt_codecs_impl.h"

extern "C" __attribute__((visibility("default"))) codecs::QtCodecs* RetinexQtCodecs(int interface) {
  return interface == codecs::kQtCodecsInterface ? &codecs::QtCodecsOfThisLibrary() : nullptr;
}
