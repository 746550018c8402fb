/*
 * Builds the table of bad input files that the window and command-line tests replay. Each case is
 * written into the test's directory and recorded with its name, its path, whether it must load,
 * the size it must load at, and either its refusal reason or its warning. Small Qt-encoded
 * gradients supply real JPEG, PNG and BMP bytes, and the helpers below patch their headers byte by
 * byte so that a few bytes claim huge pictures. UnprivilegedPrefix gives the command prefix that
 * reruns the tool as another user.
 */
#include "robustness/bad_inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <cstdlib>
#include <filesystem>

#include "picture/bmp_writer.h"

namespace fixtures {
namespace {

using fixtures::BmpForm;
using fixtures::IndexedPicture;

// Every channel stays in 0..255 for the sizes used here. At the far corner of 64x48 (x=63, y=47),
// red is 40+189=229, green is 30+94=124 and blue is 200-63-47=90.
QImage Gradient(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgb(40 + 3 * x, 30 + 2 * y, 200 - x - y));
  return image;
}

// Encodes in memory with a fixed JPEG quality, so each run builds the same bytes. A failed encode
// aborts, so a broken fixture cannot turn into an empty case.
std::vector<std::uint8_t> Encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (std::string(format) == "jpeg") writer.setQuality(90);
  if (!writer.write(image)) std::abort();
  return {bytes.begin(), bytes.end()};
}

// Stores little-endian, as BMP headers do: 60000 (0xEA60) becomes 60 EA 00 00. The caller must
// keep at+4 within the vector.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The offset of the first byte of entropy-coded data: just after the start-of-scan segment.
std::size_t ScanDataStart(const std::vector<std::uint8_t>& jpeg) {
  // The scan starts at 2 to skip the start-of-image marker. The SOS length is big-endian and
  // counts its own two bytes but not the marker, so a marker at 600 with length 12 gives
  // 600+2+12=614. With no SOS the run aborts.
  for (std::size_t i = 2; i + 3 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
  }
  std::abort();
}

// The JPEG with its baseline frame header (SOF0) patched to claim another size.
std::vector<std::uint8_t> WithFrameSize(std::vector<std::uint8_t> jpeg, int width, int height) {
  // A SOF0 segment is laid out as marker, two length bytes, one precision byte, then height and
  // width as big-endian 16-bit values, hence the offsets 5..8. Only the first baseline frame is
  // patched, and 65000 (0xFDE8) still fits in 16 bits.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8), jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8), jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  std::abort();
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The JPEG with its frame header's marker and sample precision replaced.
std::vector<std::uint8_t> WithFrame(std::vector<std::uint8_t> jpeg, std::uint8_t marker, std::uint8_t precision = 8) {
  // Matches either a baseline or a progressive frame. Callers pass the standard markers 0xC9
  // (arithmetic-coded), 0xC1 (extended) and 0xC3 (lossless), and the precision sits in the byte
  // after the two length bytes.
  for (std::size_t i = 2; i + 4 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 1] = marker;
      jpeg[i + 4] = precision;
      return jpeg;
    }
  }
  std::abort();
}

// Comment segments of 65,533 zero bytes each, `count` of them, right after the start marker.
std::vector<std::uint8_t> WithZeroComments(std::vector<std::uint8_t> jpeg, int count) {
  // The length 0xFFFF counts its own two bytes, so 65,533 zeros follow it and each segment takes
  // 65,537 bytes. Sixty-four segments add 4,194,368 bytes.
  std::vector<std::uint8_t> comment = {0xFF, 0xFE, 0xFF, 0xFF};
  comment.resize(2 + 0xFFFF, 0);
  // Each copy goes at offset 2, just after the start-of-image marker, ahead of the copies inserted
  // before it.
  for (int i = 0; i < count; ++i) jpeg.insert(jpeg.begin() + 2, comment.begin(), comment.end());
  return jpeg;
}

// A progressive JPEG whose smallest scan (with the table segments before the next one) is
// repeated until there are `scans` scans.
std::vector<std::uint8_t> WithRepeatedScan(const std::vector<std::uint8_t>& jpeg, int scans) {
  // Records every SOS offset, then the offset of the required end-of-image marker, which closes
  // the last scan. A file without scans or without that ending aborts.
  std::vector<std::size_t> starts;
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) starts.push_back(i);
  }
  if (starts.empty() || jpeg[jpeg.size() - 2] != 0xFF || jpeg.back() != 0xD9) std::abort();
  starts.push_back(jpeg.size() - 2);
  std::size_t smallest = 0;
  // Each span runs from one SOS to the next SOS or to the end marker, so it also carries any table
  // segments written between the two scans.
  for (std::size_t k = 1; k + 1 < starts.size(); ++k) {
    if (starts[k + 1] - starts[k] < starts[smallest + 1] - starts[smallest]) smallest = k;
  }
  const auto from = jpeg.begin() + static_cast<std::ptrdiff_t>(starts[smallest]);
  const auto to = jpeg.begin() + static_cast<std::ptrdiff_t>(starts[smallest + 1]);
  // The end marker is dropped here and appended again after the copies.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.end() - 2);
  // With n scans already present, scans-n copies of the smallest span are appended, bringing the
  // count to exactly `scans`.
  for (int i = static_cast<int>(starts.size()) - 1; i < scans; ++i) out.insert(out.end(), from, to);
  out.push_back(0xFF), out.push_back(0xD9);
  return out;
}

// A BMP's headers (and palette) claiming another size, followed by `pixels`.
std::vector<std::uint8_t> BmpClaiming(const std::vector<std::uint8_t>& bmp, std::uint32_t width, std::uint32_t height,
                                      const std::vector<std::uint8_t>& pixels) {
  // The pixel-data offset sits at bytes 10..13 little-endian, so the copy keeps the file header,
  // the info header and any palette, and drops the real pixels.
  const std::uint32_t offset = bmp[10] | bmp[11] << 8 | bmp[12] << 16 | static_cast<std::uint32_t>(bmp[13]) << 24;
  std::vector<std::uint8_t> out(bmp.begin(), bmp.begin() + offset);
  // Width at 18, height at 22 and image size at 34 are info-header fields. The file size at 2 is
  // written last, once the pixels have been appended.
  Put32(out, 18, width);
  Put32(out, 22, height);
  Put32(out, 34, static_cast<std::uint32_t>(pixels.size()));
  out.insert(out.end(), pixels.begin(), pixels.end());
  Put32(out, 2, static_cast<std::uint32_t>(out.size()));
  return out;
}

// A bitwise reflected CRC-32 with the PNG polynomial. 0u-(crc&1) is all ones when the low bit is
// set, so the polynomial is XORed in only then. The caller applies the final inversion.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0xFFFFFFFFu) {
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

// The big-endian length counts only the data, while the CRC covers the type and the data. IEND
// therefore becomes 00 00 00 00, "IEND" and its CRC.
void PngChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  const auto be32 = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) png.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  be32(Crc32(png.data() + start, png.size() - start) ^ 0xFFFFFFFFu);
}

// A 1-bit greyscale PNG of zeros; `idat` of the deflated rows are kept (all when 0).
std::vector<std::uint8_t> BlackPng(std::uint32_t width, std::uint32_t height, std::size_t keep = 0) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // IHDR holds width and height big-endian, then bit depth, colour type, compression, filter and
  // interlace. Every byte but the depth stays zero.
  std::vector<std::uint8_t> header(13, 0);
  for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  header[8] = 1;  // bit depth; colour type 0 (grey), no interlace
  PngChunk(png, "IHDR", header);
  // Each row is one filter byte plus ceil(width/8) bytes. For 26000x27000 that is 3251 bytes per
  // row and 87,777,000 zeros in all, which deflate to a small stream. The qsizetype cast keeps the
  // product from overflowing int.
  const QByteArray rows(static_cast<qsizetype>(height) * (1 + (width + 7) / 8), '\0');
  const QByteArray deflated = qCompress(rows, 9).mid(4);  // without Qt's 4-byte length prefix
  std::vector<std::uint8_t> data(deflated.begin(), deflated.end());
  // A nonzero `keep` shorter than the stream cuts the zlib data, so the rows end early.
  if (keep != 0 && keep < data.size()) data.resize(keep);
  PngChunk(png, "IDAT", data);
  PngChunk(png, "IEND", {});
  return png;
}

}  // namespace

std::vector<BadInput> MakeBadInputs(const TempDir& dir) {
  std::vector<BadInput> cases;
  // Writes the file before recording the case, so every recorded path exists when the tests read
  // the table.
  const auto add = [&](BadInput c, const std::vector<std::uint8_t>& bytes) {
    WriteFile(c.path, bytes);
    cases.push_back(std::move(c));
  };
  const std::vector<std::uint8_t> jpeg = Encode(Gradient(64, 48), "jpeg");
  const std::vector<std::uint8_t> png = Encode(Gradient(20, 10), "png");
  const std::vector<std::uint8_t> bmp = Encode(Gradient(30, 20), "bmp");

  add({"zero-byte file", dir.File("empty.jpg"), false, 0, 0, "is empty"}, {});
  const std::string text = "Shopping list: milk, eggs, bread.\n";
  add({"text file named .bmp", dir.File("notes.bmp"), false, 0, 0, "not a picture"},
      {text.begin(), text.end()});

  // Truncated files show what decoded, at full size; a JPEG cut inside its headers is refused.
  const std::size_t scan = ScanDataStart(jpeg);
  // Keeps the headers and half of the entropy-coded data, so the picture decodes partly and still
  // loads at its full 64x48 with a warning.
  add({"truncated JPEG", dir.File("truncated.jpg"), true, 64, 48, "", "decoded only partly"},
      {jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan + (jpeg.size() - scan) / 2)});
  add({"JPEG cut inside its headers", dir.File("headers-only.jpg"), false, 0, 0, "corrupt or truncated JPEG"},
      {jpeg.begin(), jpeg.begin() + 120});
  add({"truncated BMP", dir.File("truncated.bmp"), true, 30, 20, "", "decoded only partly"},
      {bmp.begin(), bmp.begin() + static_cast<std::ptrdiff_t>(bmp.size() / 2)});

  // Corrupted scan data decodes to wrong colours, as image viewers show it.
  std::vector<std::uint8_t> corrupted = jpeg;
  // Overwrites every seventh byte from 20 bytes into the scan until 40 before the end. The
  // end-of-image marker survives, and i*37%255 varies the values written.
  for (std::size_t i = scan + 20; i < corrupted.size() - 40; i += 7) corrupted[i] = static_cast<std::uint8_t>(i * 37 % 255);
  add({"JPEG with corrupted scan data", dir.File("corrupted.jpg"), true, 64, 48, ""}, corrupted);

  // The first 200 bytes keep both BMP headers and a few pixels. The patched size of 60000x60000
  // claims 3.6 billion pixels.
  std::vector<std::uint8_t> hugeBmp(bmp.begin(), bmp.begin() + 200);
  Put32(hugeBmp, 18, 60000);
  Put32(hugeBmp, 22, 60000);
  add({"BMP header claiming 60000 x 60000", dir.File("huge.bmp"), false, 0, 0, "too large"}, hugeBmp);

  add({"JPEG header claiming 65000 x 65000", dir.File("huge.jpg"), false, 0, 0, "too large"},
      WithFrameSize(jpeg, 65000, 65000));

  // Within the size limit, but a few kilobytes cannot hold 520 million pixels: decoding would make
  // up gigabytes of grey.
  add({"JPEG header claiming 20000 x 20000 over a few kilobytes", dir.File("bomb.jpg"), false, 0, 0,
       "cannot hold the 20000x20000 pixels its header claims"},
      WithFrameSize(jpeg, 20000, 20000));

  // Headers that claim far more than their files hold: each would cost gigabytes or minutes.
  const auto hostile = [&](const std::string& name, const std::string& file, const std::string& reason,
                           const std::vector<std::uint8_t>& bytes) {
    BadInput c{name, dir.File(file), false, 0, 0, reason};
    c.hostile = true;
    add(c, bytes);
  };
  // 26000x27000 is 702,000,000 pixels, over the 500,000,000 limit, and marker 0xC9 turns the frame
  // arithmetic-coded.
  hostile("arithmetic-coded JPEG claiming 26000 x 27000", "arith-huge.jpg",
          "more than the limit of 500000000 pixels", WithFrame(WithFrameSize(jpeg, 26000, 27000), 0xC9));
  hostile("arithmetic-coded JPEG claiming 16000 x 16000", "arith-bomb.jpg",
          "cannot hold the 16000x16000 pixels", WithFrame(WithFrameSize(jpeg, 16000, 16000), 0xC9));
  std::vector<std::uint8_t> padded = WithFrameSize(jpeg, 16000, 16000);
  // 4<<20 adds 4,194,304 zero bytes after the end-of-image marker, so the file is large but its
  // pictured content stays tiny.
  padded.resize(padded.size() + (4 << 20), 0);
  hostile("JPEG claiming 16000 x 16000 padded with 4 MB of zeros after its end", "padded-end.jpg",
          "cannot hold the 16000x16000 pixels", padded);
  hostile("JPEG claiming 16000 x 16000 padded with 4 MB of zeros in comments", "padded-comments.jpg",
          "cannot hold the 16000x16000 pixels", WithZeroComments(WithFrameSize(jpeg, 16000, 16000), 64));
  hostile("JPEG claiming 26000 x 27000 padded with 4 MB of zeros after its end", "padded-huge.jpg",
          "26000x27000 pixels (702000000) are more than the limit", [&] {
            std::vector<std::uint8_t> bytes = WithFrameSize(jpeg, 26000, 27000);
            bytes.resize(bytes.size() + (4 << 20), 0);
            return bytes;
          }());
  // A 1024x1024 progressive encode, with one scan repeated until there are 20001 scans, far past
  // the 256-scan limit.
  hostile("progressive JPEG with 20001 scans", "many-scans.jpg", "more than 256 scans", [&] {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    QImage flat(1024, 1024, QImage::Format_RGB32);
    flat.fill(qRgb(90, 140, 200));
    if (!writer.write(flat)) std::abort();
    return WithRepeatedScan({bytes.begin(), bytes.end()}, 20001);
  }());
  // Marker 0xC1 with precision 12 gives an extended frame with 12-bit samples.
  hostile("12-bit JPEG", "twelve-bit.jpg", "an unsupported kind of JPEG (12-bit samples)", WithFrame(jpeg, 0xC1, 12));
  hostile("lossless JPEG", "lossless.jpg", "an unsupported kind of JPEG (lossless)", WithFrame(jpeg, 0xC3));

  // A 4x4 checkerboard of two palette colours, run-length encoded as 8-bit and as 4-bit indices,
  // whose headers and palette the RLE cases reuse.
  const std::vector<std::uint8_t> rle8 = fixtures::EncodeBmp(
      IndexedPicture{4, 4, {{0, 0, 0}, {250, 20, 20}}, [](int x, int y) { return (x + y) % 2; }}, BmpForm::Rle8, false);
  const std::vector<std::uint8_t> rle4 = fixtures::EncodeBmp(
      IndexedPicture{4, 4, {{0, 0, 0}, {250, 20, 20}}, [](int x, int y) { return (x + y) % 2; }}, BmpForm::Rle4, false);
  hostile("24-bit BMP claiming 16000 x 16000 with one byte of pixels", "one-byte.bmp",
          "cannot hold an eighth of the 16000x16000 pixels", BmpClaiming(bmp, 16000, 16000, {0x7F}));
  // In BMP run-length coding, 00 01 ends the bitmap, so no pixel is ever coded.
  hostile("RLE8 BMP claiming 16384 x 16384 ending at once", "rle8-empty.bmp",
          "run-length codes cover 0 pixels", BmpClaiming(rle8, 16384, 16384, {0, 1}));
  hostile("RLE4 BMP claiming 16384 x 16384 ending at once", "rle4-empty.bmp",
          "run-length codes cover 0 pixels", BmpClaiming(rle4, 16384, 16384, {0, 1}));
  hostile("RLE8 BMP claiming 16384 x 16384 skipping every row", "rle8-jumps.bmp", "run-length codes cover 1 pixels",
          [&] {
            // The codes 1,0 give a run of one pixel of index 0. Each 00 02 0 255 is a delta of 0
            // columns and 255 rows, and 65 of them move 16,575 rows, past the 16,384 the header
            // claims.
            std::vector<std::uint8_t> codes = {1, 0};  // one pixel, then jumps of 255 rows
            for (int i = 0; i < 65; ++i) codes.insert(codes.end(), {0, 2, 0, 255});
            return BmpClaiming(rle8, 16384, 16384, codes);
          }());
  hostile("32-bit BMP with alpha bit fields claiming 16000 x 16000", "alpha-fields.bmp",
          "cannot hold an eighth of the 16000x16000 pixels", [&] {
            // Sixteen bytes of pixels against 256,000,000 claimed pixels, an eighth of which is
            // 32,000,000.
            std::vector<std::uint8_t> bytes = BmpClaiming(bmp, 16000, 16000, std::vector<std::uint8_t>(16, 0x40));
            // Offset 28 is the bits-per-pixel field and 30 the compression field of the info
            // header.
            bytes[28] = 32;  // bits per pixel
            Put32(bytes, 30, 6);  // compression: bit fields with alpha
            return bytes;
          }());
  // 9x16777222 is 150,994,998 pixels, and 200 bytes are far short of an eighth of them.
  hostile("BMP claiming 9 x 16777222", "tall.bmp", "cannot hold an eighth of the 9x16777222 pixels",
          BmpClaiming(bmp, 9, 16777222, std::vector<std::uint8_t>(200, 0x40)));
  hostile("1-bit PNG of 26000 x 27000 zeros", "black-huge.png", "more than the limit of 500000000 pixels",
          BlackPng(26000, 27000));
  hostile("1-bit PNG claiming 16000 x 16000 cut to 100 bytes of data", "black-cut.png",
          "cannot hold an eighth of the 16000x16000 pixels", BlackPng(16000, 16000, 100));
  // An eighth of the 256,000,000-pixel screen is 32,000,000 pixels, and the only frame covers one.
  hostile("GIF with a 16000 x 16000 screen and one 1 x 1 frame", "screen.gif", "cannot cover an eighth", {
      'G', 'I', 'F', '8', '9', 'a', 0x80, 0x3E, 0x80, 0x3E, 0x80, 0, 0,  // screen 16000 x 16000, 2 colours
      0, 0, 0, 255, 255, 255,                                            // the colour table
      0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0,                                   // a 1 x 1 frame at 0,0
      2, 2, 0x44, 0x01, 0,                                               // its LZW data
      0x3B});
  hostile("XBM claiming 26000 x 27000", "huge.xbm", "more than the limit of 500000000 pixels",
          Bytes("#define b_width 26000\n#define b_height 27000\nstatic char b_bits[] = {\n0x00 };\n"));
  hostile("XBM claiming 16000 x 16000", "big.xbm", "cannot hold an eighth of the 16000x16000 pixels",
          Bytes("#define b_width 16000\n#define b_height 16000\nstatic char b_bits[] = {\n0x00 };\n"));
  // A plain PPM holding a single pixel's three values.
  hostile("plain PPM claiming 16000 x 16000", "plain.ppm", "cannot hold an eighth of the 16000x16000 pixels",
          Bytes("P3\n16000 16000\n255\n0 0 0\n"));
  // Two sample bytes against 256,000,000 claimed grey pixels.
  hostile("binary PGM claiming 16000 x 16000", "binary.pgm", "cannot hold an eighth of the 16000x16000 pixels",
          Bytes("P5 16000 16000 255\n\x10\x20"));

  hostile("XPM claiming 16000 x 16000", "big.xpm", "cannot hold an eighth of the 16000x16000 pixels",
          Bytes("/* XPM */\nstatic char *b[] = {\n\"16000 16000 1 1\",\n\"a c #102030\",\n\"a\"};\n"));
  // An icon whose PNG claims more than the pixel limit, where the directory says 256 x 256.
  const std::vector<std::uint8_t> iconPng = BlackPng(26000, 27000);
  // The icon directory reads reserved 0, type 1, one entry. The entry gives width and height 0
  // (meaning 256), 1 plane and 32 bits, then the data size at 14 and the data offset 22 at 18,
  // which is right after these 22 bytes.
  std::vector<std::uint8_t> icon = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 22, 0, 0, 0};
  Put32(icon, 14, static_cast<std::uint32_t>(iconPng.size()));
  icon.insert(icon.end(), iconPng.begin(), iconPng.end());
  hostile("icon holding a PNG of 26000 x 27000", "huge.ico", "26000x27000 pixels (702000000) are more than the limit",
          icon);

  // Cut short but holding a real part of the picture: shown as far as it decodes, with a warning.
  add({"RLE8 BMP cut short", dir.File("rle8-cut.bmp"), true, 64, 48, "", "decoded only partly"}, [&] {
    // A 64x48 picture in three colours, with stripes 5 pixels wide that shift by one colour each
    // row.
    std::vector<std::uint8_t> bytes = fixtures::EncodeBmp(
        IndexedPicture{64, 48, {{10, 20, 30}, {250, 20, 20}, {20, 250, 20}},
                       [](int x, int y) { return (x / 5 + y) % 3; }},
        BmpForm::Rle8, false);
    // Keeping three quarters of the bytes, headers included, ends the file in the middle of its
    // run-length codes.
    bytes.resize(bytes.size() * 3 / 4);
    return bytes;
  }());

  // PNG bytes under a .jpg name must load as 20x10 with no warning, so the content, not the
  // extension, decides the format.
  add({"PNG named .jpg", dir.File("really-a-png.jpg"), true, 20, 10, ""}, png);

  const std::string directory = dir.File("a folder.jpg");
  std::filesystem::create_directory(directory);
  // Pushed directly because there is no file to write; the directory is made just above.
  cases.push_back({"directory", directory, false, 0, 0, "is a directory"});

  // Readable by nobody but its owner (root, when the tests run as root).
  BadInput locked{"file without read permission", dir.File("locked.jpg"), false, 0, 0, "cannot be read"};
  locked.needsUnprivilegedUser = true;
  // The file must be written before its permissions are removed, so chmod follows add.
  add(locked, jpeg);
  ::chmod(locked.path.c_str(), 0);

  // The name holds UTF-8 multibyte characters and spaces.
  const std::string chinese = dir.File("我的 照片 2024.jpg");
  add({"path with Chinese characters and spaces", chinese, true, 64, 48, ""}, jpeg);

  std::filesystem::path longPath = dir.Path();
  while (longPath.string().size() < 260) longPath /= std::string(40, 'd');
  std::filesystem::create_directories(longPath);
  std::string longFile = (longPath / "x").string();
  // The padding is 300 minus the current length minus the four characters of ".bmp", so the full
  // path comes to exactly 300 characters.
  longFile += std::string(300 - longFile.size() - 4, 'p') + ".bmp";
  add({"path of 300 characters", longFile, true, 30, 20, ""}, bmp);
  return cases;
}

std::string UnprivilegedPrefix() {
  // A non-root process already runs unprivileged and needs no prefix. A root process without
  // setpriv also gets an empty prefix, which the caller treats as unable to check.
  if (::geteuid() != 0) return "";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) return "";
  // Runs the tool with uid and gid 65534 and no supplementary groups. The trailing space lets the
  // prefix go straight before a command.
  return "setpriv --reuid=65534 --regid=65534 --clear-groups ";
}

}  // namespace fixtures
