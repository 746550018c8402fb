#pragma once
// The window program's command line: retinex-workbench [--help] [--version] [PATH].
#include <string>
#include <vector>

namespace app {

struct CommandLine {
  bool help = false;
  bool version = false;
  std::string path;   // the picture to start on; empty: the sample
  std::string error;  // a usage error, empty when the line is fine
};

// Parses the arguments after the program's name. "--" ends the options; "-" alone is a path.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// What --help prints (usage and options) and what --version prints, each ending in a newline.
std::string HelpText();
std::string VersionText();

}  // namespace app
