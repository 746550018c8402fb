/*
 * Reads the window program's arguments in one pass into a CommandLine and gives the help and
 * version texts its caller prints. Flags are recognised until the first "--". The first other
 * argument is the path, and only the first usage error is kept, so a later mistake never
 * overwrites it.
 */
#include "app/command_line.h"

#include "retinex_version.h"

namespace app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      line.help = true;
    } else if (options && (arg == "-v" || arg == "--version")) {
      line.version = true;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      if (line.error.empty()) line.error = "unknown option " + arg;
    } else if (line.path.empty()) {
      line.path = arg;
    } else if (line.error.empty()) {
      line.error = "more than one picture given (" + line.path + ", " + arg + ")";
    }
  }
  return line;
}

std::string HelpText() {
  return "Usage: retinex-workbench [PATH]\n"
         "Opens the Retinex workbench window on the picture PATH (BMP, JPEG, PNG, GIF, TIFF,\n"
         "WebP, PBM/PGM/PPM, XBM, XPM, ICO), or on the sample picture without one. A picture\n"
         "that cannot be opened leaves the sample shown and says why.\n"
         "\n"
         "Options:\n"
         "  -h, --help     show this help and exit\n"
         "  -v, --version  show the version and exit\n"
         "  --             what follows is a path, even if it starts with '-'\n";
}

std::string VersionText() { return std::string("retinex-workbench ") + retinex::kVersion + "\n"; }

}  // namespace app
