// The codecs of a program that links Qt anyway (the window, the Python module, the tests): Qt's
// readers and writers called directly.
#include "codecs/qt_codecs_impl.h"

namespace codecs {

QtCodecs& Qt() { return QtCodecsOfThisLibrary(); }

std::int32_t DefaultDotsPerMeter() { return QtDefaultDotsPerMeter(); }

void QuietQtMessages(void (*report)(const std::string& message)) { Qt().QuietMessages(report); }

}  // namespace codecs
