// The tool's command line and messages: numbers read as decimal whole numbers only, --version,
// the -o folder made when missing, the summary of a batch, and file names of any bytes (kept
// whole in the files and in --json, escaped in messages).
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/tool_runner.h"
#include "picture/bmp_writer.h"
#include "picture/temp_dir.h"

namespace {

using fixtures::Retinex;
using fixtures::TempDir;
using fixtures::ToolRun;

// Writes a 24-bit BMP in three palette colours, each pixel taking colour (x + 2y) mod 3, so
// neighbouring pixels differ. The default size is 6 by 4, and later checks of an output width of 6
// rely on it.
void WriteSmallBmp(const std::string& path, int width = 6, int height = 4) {
  fixtures::IndexedPicture p;
  p.width = width;
  p.height = height;
  p.palette = {{200, 30, 40}, {12, 180, 90}, {40, 60, 220}};
  // For example, pixel (1,1) gets index (1 + 2) % 3 = 0, the first colour.
  p.index = [](int x, int y) { return (x + 2 * y) % 3; };
  fixtures::WriteFile(path, fixtures::EncodeBmp(p, fixtures::BmpForm::Rgb24, false));
}

// Splits the text on newlines and requires each line to begin with the tool's prefix, naming
// `what` when one does not. An empty text passes because it has no lines.
void ExpectEveryLineStartsWithTheToolsName(const std::string& text, const std::string& what) {
  for (const std::string& line : ToolRun::Lines(text)) {
    // rfind starting at 0 can only match at position 0, so this is a prefix test that yields 0 on
    // a match.
    EXPECT_EQ(line.rfind("retinex: ", 0), 0u) << what << ": " << line;
  }
}

TEST(ToolCommandLine, NumbersAreDecimalWholeNumbersInRange) {
  TempDir dir;
  const std::string in = dir.File("in.bmp");
  WriteSmallBmp(in);
  const std::string out = dir.File("out.png");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Every case must be refused with status 2. The expected message is found as a substring, so the
  // out-of-range case checks only the range text and the last case checks only the prefix.
  const Case cases[] = {
      {{"-n", "abc"}, "retinex: -n abc: not a whole number"},
      {{"-n", "0x10"}, "retinex: -n 0x10: not a whole number"},
      {{"-n", "8.0"}, "retinex: -n 8.0: not a whole number"},
      {{"-n", " 8"}, "retinex: -n  8: not a whole number"},
      {{"-n", "0"}, "retinex: -n 0: must be from 1 to 2147483647"},
      {{"-n", "99999999999999999999"}, "must be from 1 to 2147483647"},
      {{"-q", "101"}, "retinex: -q 101: must be from 1 to 100"},
      {{"-q", "high"}, "retinex: -q high: not a whole number"},
      {{"-j", "0"}, "retinex: -j 0: must be from 1 to 4096"},
      {{"--png-compression", "10"}, "retinex: --png-compression 10: must be from 0 to 9"},
      {{"--png-compression", "fast"}, "retinex: --png-compression fast: not a whole number"},
      {{"--colour"}, "retinex: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Input and output follow the options under test, so the rest of the command is otherwise
    // complete.
    args.insert(args.end(), {in, out});
    const ToolRun run = Retinex(dir, args);
    EXPECT_EQ(run.status, 2) << c.args[0] << " " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    ExpectEveryLineStartsWithTheToolsName(run.err, c.args[0]);
    // A refused command line must leave no output file, and no case creates `out`, so this holds
    // on every iteration.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // Leading zeros and a plus sign are still decimal.
  const ToolRun ok = Retinex(dir, {"-n", "+010", "-q", "007", "--png-compression", "9", in, out});
  // ASSERT ends the test on failure, so the search below runs only on a successful run.
  ASSERT_EQ(ok.status, 0) << ok.err;
  // "+010" read as decimal gives 10 iterations; an octal reading would give 8, which this search
  // would not find.
  EXPECT_NE(ok.out.find(", 10 iterations,"), std::string::npos) << ok.out;
}

TEST(ToolCommandLine, VersionPrintsTheVersionAndExitsZero) {
  TempDir dir;
  const ToolRun run = Retinex(dir, {"--version"});
  EXPECT_EQ(run.status, 0);
  // Stdout must be exactly one line: the name, three dot-separated numbers and a newline.
  EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(retinex \d+\.\d+\.\d+\n)"))) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(ToolCommandLine, OutputFolderIsCreatedWithItsParentsOnlyForAGoodCommandLine) {
  TempDir dir;
  const std::string in = dir.File("in.bmp");
  WriteSmallBmp(in);
  // Three levels that do not exist yet, so the tool must make the parents as well.
  const std::filesystem::path deep = dir.Path() / "a" / "b" / "c";
  // A command line that is refused makes no folder.
  EXPECT_EQ(Retinex(dir, {"-n", "x", "-o", deep.string(), in}).status, 2);
  // Checking the top level "a" shows the refused run made no folder at all.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "a"));
  const ToolRun run = Retinex(dir, {"-o", deep.string(), in});
  ASSERT_EQ(run.status, 0) << run.err;
  // The output takes the input's stem with .png inside the -o folder; a width of 6 shows it
  // decodes as the written picture.
  EXPECT_EQ(QImage(QString::fromStdString((deep / "in.png").string())).width(), 6);
  // A folder that cannot be made: its parent is a file.
  const ToolRun blocked = Retinex(dir, {"-o", (dir.Path() / "in.bmp" / "x").string(), in});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("cannot create the folder"), std::string::npos) << blocked.err;
  ExpectEveryLineStartsWithTheToolsName(blocked.err, "blocked");
}

TEST(ToolCommandLine, TwoInputsForOneOutputNameSayHowToGetRoundIt) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "x");
  WriteSmallBmp(dir.File("a.bmp"));
  WriteSmallBmp(dir.File("x/a.bmp"));
  // Both inputs are named a.bmp, so with -o both would map to out/a.png.
  const ToolRun run = Retinex(dir, {"-o", dir.File("out"), dir.File("a.bmp"), dir.File("x/a.bmp")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("would both be written to " + dir.File("out/a.png") +
                         "; enhance them into different folders"),
            std::string::npos) << run.err;
  // The clash is caught before any work, so the out folder is never made.
  EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
}

TEST(ToolCommandLine, ABatchEndsWithOneSummaryLineUnlessQuiet) {
  TempDir dir;
  WriteSmallBmp(dir.File("one.bmp"));
  WriteSmallBmp(dir.File("two.bmp"));
  // The two bytes "BM" alone cannot be read as a picture, so this one fails while the other two
  // succeed.
  fixtures::WriteFile(dir.File("bad.bmp"), {'B', 'M'});
  const std::vector<std::string> inputs = {dir.File("one.bmp"), dir.File("bad.bmp"),
                                           dir.File("two.bmp")};
  std::vector<std::string> args = {"-o", dir.File("out")};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const ToolRun run = Retinex(dir, args);
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> errors = run.ErrLines();
  // One line names bad.bmp and one is the summary; the two success lines go to stdout.
  ASSERT_EQ(errors.size(), 2u) << run.err;
  EXPECT_NE(errors[0].find(dir.File("bad.bmp")), std::string::npos);
  // The time must be digits, a dot and one digit: seconds to one decimal place.
  EXPECT_TRUE(std::regex_match(errors[1], std::regex(R"(retinex: 3 pictures: 2 enhanced, 1 failed, \d+\.\d s)")))
      << errors[1];
  EXPECT_EQ(run.OutLines().size(), 2u);

  // Inserted at the front, ahead of -o, and the same three inputs run again.
  args.insert(args.begin(), "--quiet");
  const ToolRun quiet = Retinex(dir, args);
  EXPECT_EQ(quiet.status, 1);
  // Quiet keeps the error for bad.bmp but drops the summary and the success lines.
  EXPECT_EQ(quiet.ErrLines().size(), 1u) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  // One picture: no summary.
  const ToolRun single = Retinex(dir, {dir.File("one.bmp"), dir.File("one.png")});
  EXPECT_EQ(single.status, 0);
  EXPECT_EQ(single.err, "");
}

TEST(ToolFileNames, NamesThatAreNotUtf8AreWrittenAsTheirBytesAndReportedLosslessly) {
  TempDir dir;
  // Latin-1 "é" and a lone continuation byte: not UTF-8.
  const std::string input = dir.File("in-\xe9.bmp");
  WriteSmallBmp(input);
  const std::string output = dir.File("caf\xe9-\x80.png");
  // --json makes stdout carry a JSON record per picture.
  const ToolRun run = Retinex(dir, {"--json", input, output});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(std::filesystem::exists(output));
  const std::vector<std::uint8_t> bytes = fixtures::ReadFile(output);
  EXPECT_EQ(QImage::fromData(bytes.data(), static_cast<int>(bytes.size())).width(), 6);
  EXPECT_NE(run.out.find("{\"input\":\"" + dir.File("in-\\udce9.bmp") + "\",\"output\":\"" +
                         dir.File("caf\\udce9-\\udc80.png") + "\""),
            std::string::npos) << run.out;
  // Only that file was made (no replacement-character twin).
  std::vector<std::string> names;
  // Retinex removes its stdout and stderr files, so only the input and the output should remain; a
  // third entry would be a differently spelt copy.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names.size(), 2u);
}

TEST(ToolFileNames, ControlCharactersInNamesAreEscapedInMessages) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"two\nlines.bmp", "two\\nlines.bmp"},
      {"red\x1b[31m.bmp", "red\\e[31m.bmp"},
      {"bell\a\tand\r.bmp", "bell\\x07\\tand\\r.bmp"},
      {"c1\xc2\x9b" "2J.bmp", "c1\\u009b2J.bmp"},          // the one-byte escape sequence start
      {"bidi\xe2\x80\xae" "gpj.bmp", "bidi\\u202egpj.bmp"},  // right-to-left override
      {"back\\slash\xff.bmp", "back\\\\slash\\xff.bmp"},
      {"照片.bmp", "照片.bmp"},
  };
  for (const Case& c : cases) {
    // Nothing is written at this path, so each run fails on the missing input with one error line.
    const std::string input = dir.File(c.name);  // missing: the message names it
    const ToolRun run = Retinex(dir, {input, dir.File("out.png")});
    EXPECT_EQ(run.status, 1) << c.shown;
    ASSERT_EQ(run.ErrLines().size(), 1u) << c.shown << ": " << run.err;
    // The escaped form is searched after the folder and a slash, so it must appear whole inside
    // the path.
    EXPECT_NE(run.err.find(dir.Path().string() + "/" + c.shown), std::string::npos)
        << c.shown << ": " << run.err;
    // No raw escape or carriage-return byte may reach stderr, whatever the name holds.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    // --json keeps the name exactly, in JSON's own escapes.
    const ToolRun json = Retinex(dir, {"--json", input, dir.File("out.png")});
    // The missing input still yields exactly one stdout line, so a newline in the name cannot
    // split the JSON record.
    EXPECT_EQ(json.OutLines().size(), 1u) << json.out;
  }
  // A successful picture's line is escaped too.
  WriteSmallBmp(dir.File("in.bmp"));
  const ToolRun ok = Retinex(dir, {dir.File("in.bmp"), dir.File("new\nline.png")});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.OutLines().size(), 1u) << ok.out;
  // The success line shows the newline in the output name as a backslash and n.
  EXPECT_NE(ok.out.find("new\\nline.png"), std::string::npos) << ok.out;
}

}  // namespace
