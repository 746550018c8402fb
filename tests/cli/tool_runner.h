#pragma once
// Runs the `retinex` tool as a separate process and catches its exit status, output and errors.
#include <sys/wait.h>

#include <QImage>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "picture/bmp_writer.h"
#include "picture/temp_dir.h"

namespace fixtures {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> ErrLines() const { return Lines(err); }
  std::vector<std::string> OutLines() const { return Lines(out); }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }
};

inline std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

// Runs the tool with the arguments, its output and errors caught in files of `dir`.
// `prefix` goes before the tool's path (for instance a command that changes the user).
inline ToolRun Retinex(const TempDir& dir, const std::vector<std::string>& args,
                       const std::string& prefix = "") {
  std::string command = prefix + Quote(RETINEX_TOOL);
  for (const std::string& arg : args) command.append(" ").append(Quote(arg));
  const std::string outFile = dir.File("stdout.txt");
  const std::string errFile = dir.File("stderr.txt");
  command += " >" + Quote(outFile) + " 2>" + Quote(errFile) + " </dev/null";
  const int raw = std::system(command.c_str());
  ToolRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  const auto read = [](const std::string& path) {
    const std::vector<std::uint8_t> bytes = fixtures::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
  };
  run.out = read(outFile);
  run.err = read(errFile);
  std::filesystem::remove(outFile);
  std::filesystem::remove(errFile);
  return run;
}

// The picture the tool wrote, as rows of red, green, blue.
inline std::vector<std::uint8_t> DecodedRgb(const std::string& path) {
  const QImage image = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB888);
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < image.height(); ++y) {
    rgb.insert(rgb.end(), image.constScanLine(y), image.constScanLine(y) + 3 * image.width());
  }
  return rgb;
}

}  // namespace fixtures
