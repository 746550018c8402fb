/*
 * Maps OutputFormat to and from text: FormatFromPath reduces a path to its extension and hands it
 * to FormatFromName, while ExtensionOf and QtFormatName go from the enum to a string.
 */
#include "writer/output_format.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace writer {

std::optional<OutputFormat> FormatFromName(const std::string& name) {
  std::string lower = name;
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "bmp") return OutputFormat::Bmp;
  if (lower == "png") return OutputFormat::Png;
  if (lower == "jpg" || lower == "jpeg") return OutputFormat::Jpeg;
  if (lower == "tif" || lower == "tiff") return OutputFormat::Tiff;
  if (lower == "webp") return OutputFormat::Webp;
  return std::nullopt;
}

std::optional<OutputFormat> FormatFromPath(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  // The extension keeps its dot, so "" and "." carry no name; "a.PNG" gives "PNG", which is Png.
  if (extension.size() < 2) return std::nullopt;
  return FormatFromName(extension.substr(1));
}

const char* ExtensionOf(OutputFormat format) {
  switch (format) {
    case OutputFormat::Bmp: return ".bmp";
    case OutputFormat::Png: return ".png";
    case OutputFormat::Jpeg: return ".jpg";
    case OutputFormat::Tiff: return ".tif";
    case OutputFormat::Webp: return ".webp";
  }
  // Reached only for a value outside the enumerators; returns an empty string.
  return "";
}

const char* QtFormatName(OutputFormat format) {
  switch (format) {
    case OutputFormat::Bmp: return "bmp";
    case OutputFormat::Png: return "png";
    case OutputFormat::Jpeg: return "jpeg";
    case OutputFormat::Tiff: return "tiff";
    case OutputFormat::Webp: return "webp";
  }
  return "";
}

}  // namespace writer
