#pragma once
// Qt's picture readers and writers, behind an interface without Qt types.
//
// Loading Qt's GUI library and the fifty libraries it brings (X11, OpenGL, fonts, ICU, ...) costs
// a process about 20 ms before main, more than enhancing the sample picture. The loader and the
// writer read BMP and JPEG and write PNG and BMP without Qt, so they reach Qt only through this
// interface, and a program chooses how it gets there by the library it links:
//  - retinex_qt_codecs_linked: Qt linked in, as the window and the Python module have it anyway;
//  - retinex_qt_codecs_loaded: the tool's; Qt is loaded with the module libretinex_qt_codecs.so
//    (beside the executable) the first time a picture needs it, so a run that reads and writes
//    only the formats above never loads Qt at all.
// Every method may be called from any thread; the image-format plugins are made by MakePlugins,
// which a program that reads on other threads calls on its main thread (base/image_plugins.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace codecs {

// Changes with every change of the interface below: the tool loads only a module built with the
// same interface (a stale module beside a newer tool is refused, not called).
inline constexpr int kQtCodecsInterface = 1;

// What Qt's reader makes of a file's first bytes.
struct QtFormat {
  bool opened = false;       // false: the descriptor could not be opened (see `error`)
  bool canRead = false;      // a reader for the content was found
  bool deviceError = false;  // (when it cannot read) because reading the file failed
  std::string error;         // the reader's (or the device's) message
  std::string format;        // the format's name, upper case ("JPEG", "PNG", ...)
};

// The size a header gives, before any pixel is decoded.
struct QtSize {
  bool valid = false;        // the header gives a size (its sides may still be 0)
  std::int32_t width = 0;    // a top-down BMP's negative height made positive
  std::int32_t height = 0;
  bool quarterTurn = false;  // the EXIF orientation turns the picture by a quarter
  bool untransformed = true; // the EXIF orientation asks for no change at all
};

// How a decoding ended.
enum class QtDecoded {
  Decoded,
  DeviceError,        // reading the file failed
  UnsupportedFormat,  // a variant of the format the reader does not handle
  TooLarge,           // more than the decoders' allocation limit at 4 bytes a pixel
  OutOfMemory,        // the decoder could not have its memory
  Corrupt,            // anything else: damaged data
};

// One file read by Qt, through a descriptor that stays the caller's (it is never closed here).
class QtPictureReading {
 public:
  virtual ~QtPictureReading() = default;

  virtual const QtFormat& Format() const = 0;

  // The header's size, read by the format's reader: only for a format the caller reads (a
  // reader's header parsing is where a hostile file first reaches it).
  virtual QtSize Size() = 0;

  // Decodes the picture, into a zero-filled image of the header's size where the header gives one
  // (rows a decoder leaves unwritten come out zero). On success `width` and `height` are the
  // decoded picture's; otherwise `error` is the reader's message. Call Size() first.
  virtual QtDecoded Decode(std::int32_t& width, std::int32_t& height, std::string& error) = 0;

  // Copies the decoded picture as 24-bit blue, green, red, rows top-down `stride` bytes apart
  // (alpha dropped, not blended), then lets it go. Throws std::bad_alloc when converting it
  // fails for want of memory.
  virtual void CopyBgr24(std::uint8_t* to, std::int32_t stride) = 0;
};

// Receives an encoder's bytes in order. An exception it throws stops the encoding and reaches the
// caller of Encode unchanged.
class QtByteSink {
 public:
  virtual void Write(const char* data, std::size_t size) = 0;

 protected:
  ~QtByteSink() = default;
};

class QtCodecs {
 public:
  // Qt's plugins for image formats (TIFF, WebP and the JPEG writer among them), made once.
  virtual void MakePlugins() = 0;

  // Starts reading the picture behind `descriptor`, the format decided from the content and the
  // EXIF orientation applied. Decoders may allocate at most `allocationLimitMiB` (a setting of
  // the process: the first call's value holds).
  virtual std::unique_ptr<QtPictureReading> Read(int descriptor, int allocationLimitMiB) = 0;

  // Whether a writer for the format (Qt's name for it, "TIFF") is installed.
  virtual bool HasWriter(const char* format) = 0;

  // Encodes 24-bit blue, green, red rows into `sink`. `seeks`: the encoder goes back to fill in
  // offsets, so it writes into memory first and the sink gets the whole file at the end. False
  // with the encoder's message in `error` when the encoder fails by itself.
  virtual bool Encode(const std::uint8_t* bgr, std::int32_t width, std::int32_t height,
                      std::int32_t stride, const char* format, int quality, bool seeks,
                      QtByteSink& sink, std::string& error) = 0;

  // Qt's messages go to `report` (UTF-8) instead of stderr: critical and fatal ones only.
  virtual void QuietMessages(void (*report)(const std::string& message)) = 0;

 protected:
  ~QtCodecs() = default;
};

// The program's Qt codecs, linked in or loaded on first use (see above). Throws
// std::runtime_error when the module cannot be loaded.
QtCodecs& Qt();

// The resolution, in dots per metre, Qt records for a new picture: its default screen's, or 100
// dots per inch (3937) in a program without a GUI application, as the tool is.
std::int32_t DefaultDotsPerMeter();

// From now on, Qt's critical and fatal messages go to `report` and the others nowhere: at once
// where Qt is linked in, and as soon as it is loaded otherwise.
void QuietQtMessages(void (*report)(const std::string& message));

}  // namespace codecs
