// The `retinex` command-line tool, run as a separate process on small fixtures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "image/cimage.h"
#include "picture/bmp_writer.h"
#include "picture/temp_dir.h"
#include "cli/tool_runner.h"

namespace {

using fixtures::BmpForm;
using fixtures::IndexedPicture;
using fixtures::Rgb;
using fixtures::TempDir;
using fixtures::Retinex;
using fixtures::ToolRun;
using fixtures::DecodedRgb;

// What the enhancement makes of the picture: its pixels in a buffer, enhanced N times, as rows
// of red, green, blue.
std::vector<std::uint8_t> EnhancedRgb(const IndexedPicture& p, int iterations) {
  retinex::Cimage image;
  EXPECT_TRUE(image.CreateNewImage(p.width, p.height));
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const Rgb c = p.Colour(x, y);
      std::uint8_t* px = image.PixelBytes().data() + y * image.Stride() + 3 * x;
      px[0] = c.b;
      px[1] = c.g;
      px[2] = c.r;
    }
  }
  image.Frankle_Mccann_Retinex(iterations);
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const std::uint8_t* px = image.PixelBytes().data() + y * image.Stride() + 3 * x;
      rgb.insert(rgb.end(), {px[2], px[1], px[0]});
    }
  }
  return rgb;
}

const std::vector<Rgb> kPalette = {{200, 30, 40}, {12, 180, 90}, {40, 60, 220}, {250, 240, 10},
                                   {90, 90, 90},  {130, 10, 160}, {7, 200, 230}, {255, 255, 255}};

// A colour as 5-6-5 bits keep it, widened back to the full range as the loader does.
Rgb As565(Rgb c) {
  const auto widen = [](int value, int top) {
    return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
  };
  return {widen(c.r >> 3, 31), widen(c.g >> 2, 63), widen(c.b >> 3, 31)};
}

IndexedPicture Picture(int width, int height, int colours, bool sixteenBit = false) {
  IndexedPicture p;
  p.width = width;
  p.height = height;
  p.palette.assign(kPalette.begin(), kPalette.begin() + colours);
  if (sixteenBit) {
    for (Rgb& c : p.palette) c = As565(c);
  }
  p.index = [colours](int x, int y) { return (x / 2 + y * 3 + (x * y) % 5) % colours; };
  return p;
}

std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RetinexTool, WritesExactlyThePixelsTheEnhancementGivesForEveryBmpForm) {
  TempDir dir;
  struct Case {
    BmpForm form;
    int colours;
  };
  const Case cases[] = {{BmpForm::Rgb24, 8},  {BmpForm::Rgb32, 8},    {BmpForm::Bitfields32, 8},
                        {BmpForm::Palette8, 8}, {BmpForm::Palette4, 8}, {BmpForm::Palette1, 2},
                        {BmpForm::Rle8, 8},   {BmpForm::Rle4, 8},     {BmpForm::Bitfields565, 8}};
  for (const Case& c : cases) {
    for (const bool topDown : {false, true}) {
      if (topDown && (c.form == BmpForm::Rle4 || c.form == BmpForm::Rle8)) continue;
      for (const auto& [w, h] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{19, 6}}) {
        const IndexedPicture p = Picture(w, h, c.colours, c.form == BmpForm::Bitfields565);
        const std::string what = fixtures::FormName(c.form) + (topDown ? " top-down " : " bottom-up ") +
                                 std::to_string(w) + "x" + std::to_string(h);
        const std::string input = dir.File("picture.bmp");
        const std::string output = dir.File("out.png");
        fixtures::WriteFile(input, fixtures::EncodeBmp(p, c.form, topDown));
        const ToolRun run = Retinex(dir, {"-n", "8", input, output});
        ASSERT_EQ(run.status, 0) << what << ": " << run.err;
        EXPECT_EQ(DecodedRgb(output), EnhancedRgb(p, 8)) << what;
      }
    }
  }
}

// Every output format is written, and read back, by a process that then ends with status 0 (the
// tool makes Qt's image-format plugins on its main thread: first made on its reading or writing
// thread they could corrupt the heap at exit). Lossless formats give the enhancement's pixels.
TEST(RetinexTool, EveryOutputFormatIsWrittenAndReadBackWithACleanExit) {
  TempDir dir;
  const IndexedPicture p = Picture(400, 300, 8);
  const std::string input = dir.File("picture.bmp");
  fixtures::WriteFile(input, fixtures::EncodeBmp(p, BmpForm::Rgb24, false));
  for (const std::string extension : {"png", "bmp", "jpg", "tif", "webp"}) {
    const std::string output = dir.File("out." + extension);
    const ToolRun written = Retinex(dir, {"-n", "8", "-q", "100", input, output});
    ASSERT_EQ(written.status, 0) << extension << ": " << written.err;
    if (extension != "jpg") {
      EXPECT_EQ(DecodedRgb(output), EnhancedRgb(p, 8)) << extension;
    }
    // Two pictures at once: the reading and writing threads are not the main thread.
    const ToolRun again = Retinex(dir, {"-j", "2", "-f", extension, "-o", dir.File("again"), input, output});
    EXPECT_EQ(again.status, 0) << extension << ": " << again.err;
  }
}

// Whether the tool loaded Qt's GUI library in a run: the dynamic loader's own account of the
// libraries it mapped, from LD_DEBUG (written to files beside `dir`, one per process).
bool RunLoadsQt(const TempDir& dir, const std::vector<std::string>& args, ToolRun& run) {
  const std::string trace = dir.File("ld-trace");
  run = Retinex(dir, args, "LD_DEBUG=files LD_DEBUG_OUTPUT=" + fixtures::Quote(trace) + " ");
  bool loaded = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ld-trace", 0) != 0) continue;
    const std::vector<std::uint8_t> bytes = fixtures::ReadFile(entry.path().string());
    loaded = loaded || std::string(bytes.begin(), bytes.end()).find("libQt6Gui.so") != std::string::npos;
    std::filesystem::remove(entry.path());
  }
  return loaded;
}

// Qt's GUI library costs a process about 20 ms to load: the tool loads it only for a picture that
// one of Qt's readers or writers handles, and the pictures are the same either way.
TEST(RetinexTool, LoadsQtOnlyForPicturesThatNeedItsReadersOrWriters) {
  TempDir dir;
  const IndexedPicture p = Picture(40, 30, 8);
  fixtures::WriteFile(dir.File("in.bmp"), fixtures::EncodeBmp(p, BmpForm::Rgb24, false));
  QImage rgb(40, 30, QImage::Format_RGB888);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) rgb.setPixel(x, y, qRgb(20 + 5 * x, 40 + 6 * y, 90 + x + y));
  }
  ASSERT_TRUE(rgb.save(QString::fromStdString(dir.File("in.jpg")), "JPEG", 90));
  ASSERT_TRUE(rgb.save(QString::fromStdString(dir.File("in.png")), "PNG"));
  struct Case {
    const char* input;
    const char* output;
    bool needsQt;
  };
  const Case cases[] = {{"in.bmp", "a.png", false}, {"in.bmp", "b.bmp", false},
                        {"in.jpg", "c.png", false}, {"in.jpg", "d.jpg", true},
                        {"in.bmp", "e.tif", true},  {"in.png", "f.png", true}};
  for (const Case& c : cases) {
    ToolRun run;
    const bool loaded = RunLoadsQt(dir, {dir.File(c.input), dir.File(c.output)}, run);
    ASSERT_EQ(run.status, 0) << c.input << " -> " << c.output << ": " << run.err;
    EXPECT_EQ(loaded, c.needsQt) << c.input << " -> " << c.output;
  }
  EXPECT_EQ(DecodedRgb(dir.File("a.png")), EnhancedRgb(p, 8));
  EXPECT_EQ(DecodedRgb(dir.File("e.tif")), EnhancedRgb(p, 8));
  // The BMP records the resolution Qt gives a new picture in a program without a GUI application,
  // as this test is, whether Qt was loaded or not.
  const std::vector<std::uint8_t> bmp = fixtures::ReadFile(dir.File("b.bmp"));
  ASSERT_GE(bmp.size(), 46u);
  const auto u32 = [&](std::size_t at) {
    return static_cast<int>(bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 | bmp[at + 3] << 24);
  };
  const QImage fresh(1, 1, QImage::Format_RGB888);
  EXPECT_EQ(u32(38), fresh.dotsPerMeterX());
  EXPECT_EQ(u32(42), fresh.dotsPerMeterY());
}

// A tool whose Qt module is missing still reads and writes the formats it handles itself; for the
// others it says why, picture by picture, and leaves no output.
TEST(RetinexTool, WithoutItsQtModuleSaysWhyForThePicturesThatNeedIt) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("alone"));
  const std::string tool = dir.File("alone/retinex");
  std::filesystem::copy_file(RETINEX_TOOL, tool);
  const IndexedPicture p = Picture(20, 10, 8);
  fixtures::WriteFile(dir.File("in.bmp"), fixtures::EncodeBmp(p, BmpForm::Rgb24, false));
  const auto run = [&](const std::string& output) {
    const std::string command = fixtures::Quote(tool) + " " + fixtures::Quote(dir.File("in.bmp")) + " " +
                                fixtures::Quote(dir.File(output)) + " >/dev/null 2>" +
                                fixtures::Quote(dir.File("err.txt")) + " </dev/null";
    const int raw = std::system(command.c_str());
    const std::vector<std::uint8_t> err = fixtures::ReadFile(dir.File("err.txt"));
    return std::pair{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(err.begin(), err.end())};
  };
  const auto [pngStatus, pngErr] = run("out.png");
  EXPECT_EQ(pngStatus, 0) << pngErr;
  EXPECT_EQ(DecodedRgb(dir.File("out.png")), EnhancedRgb(p, 8));
  // No module, then a file of that name that is no library at all.
  for (const bool garbage : {false, true}) {
    if (garbage) fixtures::WriteFile(dir.File("alone/libretinex_qt_codecs.so"), {'n', 'o', 't', '\n'});
    const auto [tiffStatus, tiffErr] = run("out.tif");
    EXPECT_EQ(tiffStatus, 1) << garbage;
    EXPECT_EQ(ToolRun::Lines(tiffErr).size(), 1u) << tiffErr;
    EXPECT_NE(tiffErr.find("Qt's picture readers and writers could not be loaded"), std::string::npos) << tiffErr;
    EXPECT_NE(tiffErr.find("libretinex_qt_codecs.so"), std::string::npos) << tiffErr;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.tif")));
  }
}

TEST(RetinexTool, ReportsEachPictureAsALine) {
  TempDir dir;
  const IndexedPicture p = Picture(9, 4, 8);
  const std::string input = dir.File("in put.bmp");
  fixtures::WriteFile(input, fixtures::EncodeBmp(p, BmpForm::Rgb24, false));
  const std::string output = dir.File("result.bmp");
  const ToolRun run = Retinex(dir, {"--iterations", "3", input, output});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.OutLines().size(), 1u) << run.out;
  const std::regex line(std::regex_replace(input + " -> " + output, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"(: 9x4, 3 iterations, \d+ ms)");
  EXPECT_TRUE(std::regex_match(run.OutLines()[0], line)) << run.out;
  // BMP output is lossless too.
  EXPECT_EQ(DecodedRgb(output), EnhancedRgb(p, 3));
  // --quiet prints nothing when all goes well.
  const ToolRun quiet = Retinex(dir, {"--quiet", input, output});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

TEST(RetinexTool, SeveralPicturesIntoADirectoryWithJsonLines) {
  TempDir dir;
  const std::filesystem::path out = dir.Path() / "out";
  std::filesystem::create_directory(out);
  const IndexedPicture first = Picture(5, 5, 8);
  const IndexedPicture second = Picture(12, 3, 8);
  fixtures::WriteFile(dir.File("first.bmp"), fixtures::EncodeBmp(first, BmpForm::Rgb24, true));
  fixtures::WriteFile(dir.File("second.bmp"), fixtures::EncodeBmp(second, BmpForm::Palette8, false));
  fixtures::WriteFile(dir.File("empty.bmp"), {});
  const std::string letter = "Dear reader,\n";
  fixtures::WriteFile(dir.File("letter.jpg"), {letter.begin(), letter.end()});

  const ToolRun run = Retinex(dir, {"--json", "-j", "3", "-n", "4", "-o", out.string(), dir.File("first.bmp"),
                                dir.File("empty.bmp"), dir.File("second.bmp"), dir.File("letter.jpg")});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = run.OutLines();
  ASSERT_EQ(lines.size(), 4u) << run.out;
  const std::string firstOut = (out / "first.png").string();
  EXPECT_EQ(lines[0], "{\"input\":\"" + dir.File("first.bmp") + "\",\"output\":\"" + firstOut +
                          "\",\"width\":5,\"height\":5,\"iterations\":4,\"ms\":" +
                          lines[0].substr(lines[0].rfind(':') + 1));
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"("ms":\d+\}$)"))) << lines[0];
  EXPECT_NE(lines[1].find("\"error\":\"" + dir.File("empty.bmp") + ": is empty (0 bytes)\""),
            std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"width\":12,\"height\":3"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("\"error\":\"" + dir.File("letter.jpg") + ": not a picture"),
            std::string::npos) << lines[3];
  // One stderr line per failure, naming the file.
  const std::vector<std::string> errors = run.ErrLines();
  ASSERT_EQ(errors.size(), 2u) << run.err;
  EXPECT_NE(errors[0].find(dir.File("empty.bmp")), std::string::npos);
  EXPECT_NE(errors[1].find(dir.File("letter.jpg")), std::string::npos);
  // Only the pictures that succeeded have outputs, and nothing else was left behind.
  EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"first.png", "second.png"}));
  EXPECT_EQ(DecodedRgb(firstOut), EnhancedRgb(first, 4));
  EXPECT_EQ(DecodedRgb((out / "second.png").string()), EnhancedRgb(second, 4));

  // -f picks the format for -o; JPEG output decodes at the picture's size.
  const ToolRun jpeg = Retinex(dir, {"-f", "jpg", "-q", "80", "-o", out.string(), dir.File("second.bmp")});
  EXPECT_EQ(jpeg.status, 0) << jpeg.err;
  const QImage written(QString::fromStdString((out / "second.jpg").string()));
  EXPECT_EQ(written.width(), 12);
  EXPECT_EQ(written.height(), 3);
}

TEST(RetinexTool, AFailedPictureLeavesNoOutputAndKeepsAnOldOne) {
  TempDir dir;
  const std::string broken = dir.File("broken.jpg");
  fixtures::WriteFile(broken, {0xFF, 0xD8, 0xFF, 0xE0, 0x00});  // a JPEG start and nothing more
  const ToolRun fresh = Retinex(dir, {broken, dir.File("new.png")});
  EXPECT_EQ(fresh.status, 1);
  ASSERT_EQ(fresh.ErrLines().size(), 1u) << fresh.err;
  EXPECT_NE(fresh.err.find(broken), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.File("new.png")));

  const std::string old = "an older result";
  fixtures::WriteFile(dir.File("old.png"), {old.begin(), old.end()});
  const ToolRun kept = Retinex(dir, {broken, dir.File("old.png")});
  EXPECT_EQ(kept.status, 1);
  const std::vector<std::uint8_t> bytes = fixtures::ReadFile(dir.File("old.png"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), old);
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"broken.jpg", "old.png"}));

  // An existing output is replaced when the picture succeeds.
  const IndexedPicture p = Picture(3, 3, 8);
  fixtures::WriteFile(dir.File("good.bmp"), fixtures::EncodeBmp(p, BmpForm::Rgb24, false));
  EXPECT_EQ(Retinex(dir, {dir.File("good.bmp"), dir.File("old.png")}).status, 0);
  EXPECT_EQ(DecodedRgb(dir.File("old.png")), EnhancedRgb(p, 8));
}

TEST(RetinexTool, APictureTooTallForPngIsRefusedBeforeTheEnhancementAndFitsBmp) {
  TempDir dir;
  const IndexedPicture tall = Picture(1, 1000001, 8);  // one more row than PNG writing takes
  fixtures::WriteFile(dir.File("tall.bmp"), fixtures::EncodeBmp(tall, BmpForm::Rgb24, false));
  const ToolRun png = Retinex(dir, {"-n", "1", dir.File("tall.bmp"), dir.File("tall.png")});
  EXPECT_EQ(png.status, 1);
  ASSERT_EQ(png.ErrLines().size(), 1u) << png.err;
  EXPECT_NE(png.err.find("png pictures can be at most 1000000 pixels a side, this one is 1x1000001"),
            std::string::npos) << png.err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("tall.png")));
  const ToolRun bmp = Retinex(dir, {"-n", "1", dir.File("tall.bmp"), dir.File("out.bmp")});
  EXPECT_EQ(bmp.status, 0) << bmp.err;
}

TEST(RetinexTool, RefusesToWriteOverAnInput) {
  TempDir dir;
  const IndexedPicture p = Picture(4, 4, 8);
  const std::string input = dir.File("picture.bmp");
  fixtures::WriteFile(input, fixtures::EncodeBmp(p, BmpForm::Rgb24, false));
  const std::vector<std::uint8_t> original = fixtures::ReadFile(input);
  std::filesystem::create_symlink(input, dir.File("alias.bmp"));
  for (const std::string& output : {input, dir.File("alias.bmp"), dir.File("./picture.bmp")}) {
    const ToolRun run = Retinex(dir, {input, output});
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_NE(run.err.find("same file"), std::string::npos) << run.err;
    EXPECT_EQ(fixtures::ReadFile(input), original) << output;
  }
  // Into a directory: the output of one input is another input under another name.
  std::filesystem::create_directory(dir.Path() / "in");
  fixtures::WriteFile(dir.File("in/other.png"), {'x'});
  std::filesystem::create_symlink(dir.File("in/other.png"), dir.File("link.png"));
  fixtures::WriteFile(dir.File("other.bmp"), original);
  const ToolRun run = Retinex(dir, {"-o", dir.File("in"), dir.File("other.bmp"), dir.File("link.png")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("same file"), std::string::npos) << run.err;
  EXPECT_EQ(fixtures::ReadFile(dir.File("in/other.png")), std::vector<std::uint8_t>{'x'});
}

TEST(RetinexTool, UsageErrorsExitWithTwo) {
  TempDir dir;
  fixtures::WriteFile(dir.File("a.bmp"), fixtures::EncodeBmp(Picture(2, 2, 8), BmpForm::Rgb24, false));
  std::filesystem::create_directory(dir.Path() / "x");
  fixtures::WriteFile(dir.File("x/a.bmp"), fixtures::ReadFile(dir.File("a.bmp")));
  const std::string a = dir.File("a.bmp");
  const std::string out = dir.File("out.png");
  const std::vector<std::vector<std::string>> usages = {
      {},
      {a},
      {a, out, dir.File("third.png")},
      {"-n", "0", a, out},
      {"-n", "many", a, out},
      {"-q", "101", a, out},
      {"-j", "0", a, out},
      {"-f", "gif", "-o", dir.Path().string(), a},
      {"-f", "png", a, out},
      {a, dir.File("out.gif")},
      {a, dir.File("out")},
      {"--json", "--quiet", a, out},
      {"--colour", a, out},
      {"-o", a, a},  // -o names a file, not a folder
      {"-o", dir.Path().string()},
      {"-o", dir.File("x"), a, dir.File("x/a.bmp")},  // both would be x/a.png
  };
  for (const auto& args : usages) {
    const ToolRun run = Retinex(dir, args);
    std::string shown;
    for (const auto& arg : args) shown += arg + " ";
    EXPECT_EQ(run.status, 2) << shown << "\n" << run.err;
    EXPECT_FALSE(run.err.empty()) << shown;
    for (const std::string& line : run.ErrLines()) {
      EXPECT_EQ(line.rfind("retinex: ", 0), 0u) << shown << "\n" << line;
    }
    EXPECT_EQ(run.out, "") << shown;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(dir.File("x/a.png")));
  EXPECT_EQ(Retinex(dir, {"--help"}).status, 0);
}

}  // namespace
