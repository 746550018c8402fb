#include "codecs/qt_codecs_impl.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QIODevice>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "base/zeroed_block.h"

namespace codecs {
namespace {

// An image of the header's size and format over zeroed memory of its own, which the decoder then
// fills in place (readers reuse an image of the size and format they decode), so rows a decoder
// leaves unwritten come out zero, never uninitialised. Null when the header gives no usable size
// or format; `memory` keeps the pixels alive while the image is in use.
QImage ZeroedImage(QSize size, QImage::Format format, retinex::ZeroedBlock& memory) {
  if (!size.isValid() || size.isEmpty() || format == QImage::Format_Invalid) return QImage();
  const int depth = QImage::toPixelFormat(format).bitsPerPixel();
  if (depth <= 0 || depth > 64) return QImage();
  // Rows of whole 32-bit words, as QImage lays its own out. The sides were checked against the
  // buffer limit, so these products stay far inside 64 bits.
  const std::int64_t bytesPerLine = (static_cast<std::int64_t>(size.width()) * depth + 31) / 32 * 4;
  const std::int64_t bytes = bytesPerLine * size.height();
  if (bytesPerLine > INT32_MAX || bytes > (static_cast<std::int64_t>(QImageReader::allocationLimit()) << 20)) {
    return QImage();
  }
  memory = retinex::ZeroedBlock(static_cast<std::size_t>(bytes));
  return QImage(memory.data(), size.width(), size.height(), static_cast<qsizetype>(bytesPerLine), format);
}

class Reading final : public QtPictureReading {
 public:
  explicit Reading(int descriptor) {
    // Qt reads through the descriptor that was opened and checked, never through the name: a
    // name beginning with ':' is a file like any other, and the file cannot be swapped meanwhile.
    if (!device_.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
      format_.error = device_.errorString().toStdString();
      return;
    }
    format_.opened = true;
    reader_.setDevice(&device_);
    reader_.setDecideFormatFromContent(true);
    reader_.setAutoTransform(true);  // EXIF orientation, as photo viewers show it
    if (!reader_.canRead()) {
      format_.deviceError = reader_.error() == QImageReader::DeviceError;
      format_.error = reader_.errorString().toStdString();
      return;
    }
    format_.canRead = true;
    format_.format = reader_.format().toUpper().toStdString();
  }

  const QtFormat& Format() const override { return format_; }

  QtSize Size() override {
    // Qt's BMP reader gives a top-down picture a negative height.
    headerSize_ = reader_.size();
    if (headerSize_.width() >= 0 && headerSize_.height() < -1) headerSize_.setHeight(-headerSize_.height());
    QtSize size;
    size.valid = headerSize_.isValid();
    size.width = headerSize_.width();
    size.height = headerSize_.height();
    size.quarterTurn = (reader_.transformation() & QImageIOHandler::TransformationRotate90) != 0;
    size.untransformed = reader_.transformation() == QImageIOHandler::TransformationNone;
    return size;
  }

  QtDecoded Decode(std::int32_t& width, std::int32_t& height, std::string& error) override {
    try {
      decoded_ = ZeroedImage(headerSize_, reader_.imageFormat(), decodedMemory_);
    } catch (const std::bad_alloc&) {
      decoded_ = QImage();  // the decoder then makes its own image, or says it cannot
    }
    if (!reader_.read(&decoded_) || decoded_.isNull()) {
      error = reader_.errorString().toStdString();
      Release();
      if (reader_.error() == QImageReader::DeviceError) return QtDecoded::DeviceError;
      if (reader_.error() == QImageReader::UnsupportedFormatError) return QtDecoded::UnsupportedFormat;
      if (headerSize_.isValid() &&
          static_cast<std::int64_t>(headerSize_.width()) * headerSize_.height() * 4 >
              (static_cast<std::int64_t>(QImageReader::allocationLimit()) << 20)) {
        return QtDecoded::TooLarge;
      }
      // A decoder that could not have its memory says so in its own words, or fails to make its
      // image at all; either way the file is not the cause.
      bool outOfMemory = reader_.errorString().toLower().contains(QStringLiteral("memory"));
      if (!outOfMemory && headerSize_.isValid() && !headerSize_.isEmpty()) {
        outOfMemory = QImage(headerSize_, QImage::Format_ARGB32).isNull();
      }
      return outOfMemory ? QtDecoded::OutOfMemory : QtDecoded::Corrupt;
    }
    width = decoded_.width();
    height = decoded_.height();
    return QtDecoded::Decoded;
  }

  void CopyBgr24(std::uint8_t* to, std::int32_t stride) override {
    const QImage::Format wanted =
        decoded_.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const QImage image = decoded_.format() == wanted ? decoded_ : decoded_.convertToFormat(wanted);
    if (image.isNull()) {
      Release();
      throw std::bad_alloc();
    }
    const std::int32_t width = image.width();
    const std::int32_t height = image.height();
    for (std::int32_t y = 0; y < height; ++y) {
      // A 32-bit pixel lies in memory as blue, green, red, alpha on this little-endian machine.
      static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
      const std::uint8_t* in = image.constScanLine(y);
      std::uint8_t* out = to + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      for (std::int32_t x = 0; x < width; ++x, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
    }
    Release();
  }

 private:
  void Release() {
    decoded_ = QImage();
    decodedMemory_ = retinex::ZeroedBlock();
  }

  QFile device_;
  QImageReader reader_;
  QtFormat format_;
  QSize headerSize_;
  retinex::ZeroedBlock decodedMemory_;
  QImage decoded_;
};

// Qt's writers write to a QIODevice; this one passes every byte to the sink and keeps the first
// failure whole, so the caller gets the sink's own exception rather than the encoder's
// "Unknown error".
class SinkDevice final : public QIODevice {
 public:
  explicit SinkDevice(QtByteSink& sink) : sink_(sink) { open(QIODevice::WriteOnly); }

  // Bytes go out in order, never back: an encoder that needs to seek sees that it cannot.
  bool isSequential() const override { return true; }

  void RethrowFailure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    if (failure_) return -1;
    try {
      sink_.Write(data, static_cast<std::size_t>(size));
    } catch (...) {
      failure_ = std::current_exception();
      setErrorString(QStringLiteral("write failed"));
      return -1;
    }
    return size;
  }

 private:
  QtByteSink& sink_;
  std::exception_ptr failure_;
};

std::atomic<void (*)(const std::string&)> messageReport{nullptr};

void ReportMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const auto report = messageReport.load();
  if (report != nullptr && (type == QtCriticalMsg || type == QtFatalMsg)) {
    report(message.toLocal8Bit().toStdString());
  }
}

class Codecs final : public QtCodecs {
 public:
  void MakePlugins() override {
    std::call_once(plugins_, [] {
      QImageReader::supportedImageFormats();
      QImageWriter::supportedImageFormats();
    });
  }

  std::unique_ptr<QtPictureReading> Read(int descriptor, int allocationLimitMiB) override {
    std::call_once(limit_, [allocationLimitMiB] { QImageReader::setAllocationLimit(allocationLimitMiB); });
    return std::make_unique<Reading>(descriptor);
  }

  bool HasWriter(const char* format) override {
    static const QList<QByteArray> supported = QImageWriter::supportedImageFormats();
    return supported.contains(QByteArray(format));
  }

  bool Encode(const std::uint8_t* bgr, std::int32_t width, std::int32_t height, std::int32_t stride,
              const char* format, int quality, bool seeks, QtByteSink& sink,
              std::string& error) override {
    // The bytes as they are, wrapped without a copy.
    const QImage image(bgr, width, height, stride, QImage::Format_BGR888);
    SinkDevice device(sink);
    QBuffer memory;
    if (seeks) memory.open(QIODevice::WriteOnly);
    QImageWriter encoder(seeks ? static_cast<QIODevice*>(&memory) : &device, format);
    if (quality >= 0) encoder.setQuality(quality);
    const bool written = encoder.write(image);
    device.RethrowFailure();
    if (!written) {
      error = encoder.errorString().toStdString();
      return false;
    }
    if (seeks) {
      const QByteArray& bytes = memory.data();
      sink.Write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    device.close();
    return true;
  }

  void QuietMessages(void (*report)(const std::string& message)) override {
    messageReport.store(report);
    qInstallMessageHandler(ReportMessage);
  }

 private:
  std::once_flag plugins_;
  std::once_flag limit_;
};

}  // namespace

QtCodecs& QtCodecsOfThisLibrary() {
  // Never destroyed: pictures may still be read while the process ends.
  static Codecs* const codecs = new Codecs;
  return *codecs;
}

std::int32_t QtDefaultDotsPerMeter() { return QImage(1, 1, QImage::Format_BGR888).dotsPerMeterX(); }

}  // namespace codecs
