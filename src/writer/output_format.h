#pragma once
// The picture formats written (by the tool, the window and the Python module), and how a file name or a -f value names them.
#include <optional>
#include <string>

namespace writer {

// TIFF and WebP are written by Qt's image format plugins (Debian: qt6-image-formats-plugins);
// without them, writing one fails with a message that names the missing plugin.
enum class OutputFormat { Bmp, Png, Jpeg, Tiff, Webp };

// "bmp", "png", "jpg" (or "jpeg"), "tif" (or "tiff"), "webp", in any case; nullopt for anything
// else.
std::optional<OutputFormat> FormatFromName(const std::string& name);
// From a file name's extension: .bmp, .png, .jpg, .jpeg, .tif, .tiff or .webp, in any case.
std::optional<OutputFormat> FormatFromPath(const std::string& path);
// The extension written for a format, with its dot: ".bmp", ".png", ".jpg", ".tif", ".webp".
const char* ExtensionOf(OutputFormat format);
// The name Qt's image writers know the format by.
const char* QtFormatName(OutputFormat format);

}  // namespace writer
