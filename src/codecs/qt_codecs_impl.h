#pragma once
// The Qt side of the codecs (qt_codecs.cpp), compiled into the linked library and into the module.
#include <cstdint>

#include "codecs/qt_codecs.h"

namespace codecs {

// The one instance of the codecs in this library (never destroyed).
QtCodecs& QtCodecsOfThisLibrary();

// Qt's resolution for a new picture, in dots per metre (see DefaultDotsPerMeter).
std::int32_t QtDefaultDotsPerMeter();

}  // namespace codecs
