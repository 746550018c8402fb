// The window's drawing resources over a long random run of commands: after every step the live
// device contexts and bitmap sections are exactly those the window holds, and closing it gives
// back every one.
//
// What the window holds while it is shown: Pic's persistent drawing surface (one memory context
// with one bitmap section; no other picture box keeps a surface) and the image buffer (one memory
// context with one bitmap section). Every step below either replaces both by new ones of the new
// picture's size or fails before either is touched, so the counts never move from two and two.
#include <QApplication>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/cimage.h"
#include "platform/drawing.h"
#include "robustness/bad_inputs.h"
#include "window_fixture.h"

namespace testing_ui {
namespace {

constexpr std::size_t kSurfacesOfPic = 1;
constexpr std::size_t kSurfacesOfImg = 1;

// Makes the drawing layer refuse new contexts or new bitmaps for as long as it lives.
class DrawingLayerRefuses {
 public:
  explicit DrawingLayerRefuses(bool contexts) : contexts_(contexts) {
    if (contexts_) {
      platform::SetContextCreationFails(true);
    } else {
      platform::SetBitmapAllocationLimit(16);
    }
  }
  ~DrawingLayerRefuses() {
    platform::SetContextCreationFails(false);
    platform::SetBitmapAllocationLimit(platform::kDefaultBitmapAllocationLimit);
  }
  DrawingLayerRefuses(const DrawingLayerRefuses&) = delete;
  DrawingLayerRefuses& operator=(const DrawingLayerRefuses&) = delete;

 private:
  bool contexts_;
};

class WindowResources : public WindowTest {
 protected:
  // The window is made in the test, after the counts before it are taken.
  void SetUp() override {
    contextsBefore = platform::LiveDeviceContexts();
    bitmapsBefore = platform::LiveBitmaps();
  }

  void ExpectHeld(std::size_t surfaces, const std::string& step) {
    EXPECT_EQ(platform::LiveDeviceContexts(), contextsBefore + surfaces) << "after " << step;
    EXPECT_EQ(platform::LiveBitmaps(), bitmapsBefore + surfaces) << "after " << step;
  }

  std::size_t contextsBefore = 0;
  std::size_t bitmapsBefore = 0;
};

struct GoodFile {
  QString path;
  bool enhancementOverflows = false;
};

TEST_F(WindowResources, LongRandomRunHoldsExactlyTheWindowsSurfaces) {
  form = std::make_unique<ui::FrmTest>(Services());
  ExpectHeld(kSurfacesOfPic, "creating the window");  // no image object before the load
  form->show();
  ExpectHeld(kSurfacesOfPic + kSurfacesOfImg, "showing the window");

  fixtures::TempDir dir;
  std::vector<GoodFile> good = {
      {files.Bmp(QStringLiteral("small.bmp"), 64, 48)},
      {files.Bmp(QStringLiteral("wide.bmp"), 1200, 70)},  // wider than the viewport
      {files.Bmp(QStringLiteral("tall.bmp"), 40, 600)},   // taller than the viewport
      {files.PlainBmp(QStringLiteral("dark-blue.bmp"), 40, 30, QColor(90, 60, 1)), true},
  };
  std::vector<QString> bad = {files.Path(QStringLiteral("missing.jpg"))};
  for (const fixtures::BadInput& c : fixtures::MakeBadInputs(dir)) {
    if (c.needsUnprivilegedUser) continue;  // root would read it
    if (c.loads) {
      good.push_back({QString::fromStdString(c.path)});
    } else {
      bad.push_back(QString::fromStdString(c.path));
    }
  }

  // What the buffer and PicS hold: an index into `good`, or -1 for the sample.
  int inBuffer = -1;
  int inPicS = -1;
  const auto overflows = [&](int file) { return file >= 0 && good[file].enhancementOverflows; };

  std::mt19937 random(20240613);
  const auto pick = [&random](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  constexpr int kSteps = 1000;
  for (int i = 0; i < kSteps; ++i) {
    errors.clear();
    std::string step;
    std::size_t expectedErrors = 0;
    switch (pick(8)) {
      case 0:
      case 1: {
        const std::size_t file = pick(good.size());
        step = "opening " + good[file].path.toStdString();
        Open(good[file].path);
        inBuffer = inPicS = static_cast<int>(file);
        break;
      }
      case 2: {
        const QString& path = bad[pick(bad.size())];
        step = "opening " + path.toStdString();
        Open(path);
        expectedErrors = 1;
        break;
      }
      case 3:
        step = "a cancelled open";
        Open(QString());
        break;
      case 4:
      case 5: {
        const int iterations = 1 + static_cast<int>(pick(32));
        step = "enhancing with " + std::to_string(iterations) + " iterations";
        form->Iter->SetValue(iterations);
        form->CmdMSRCR->click();
        expectedErrors = overflows(inBuffer) ? 1 : 0;
        break;
      }
      case 6:
        step = "a reset";
        form->CmdReset->click();
        inBuffer = inPicS;
        break;
      case 7: {
        const bool contexts = pick(2) == 0;
        const bool open = pick(2) == 0;
        step = std::string(open ? "an open" : "a reset") + " while the drawing layer refuses " +
               (contexts ? "contexts" : "bitmaps");
        DrawingLayerRefuses refuses(contexts);
        if (open) {
          Open(good[pick(good.size())].path);
        } else {
          form->CmdReset->click();
        }
        expectedErrors = 1;  // Pic's new surface cannot be made: nothing changes
        break;
      }
    }
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step);
    ASSERT_EQ(errors.size(), expectedErrors)
        << (errors.empty() ? std::string() : errors.front().text.toStdString());
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    ExpectHeld(kSurfacesOfPic + kSurfacesOfImg, step);
    if (HasFailure()) break;
  }

  EXPECT_TRUE(form->close());
  EXPECT_EQ(form->Image(), nullptr);
  ExpectHeld(0, "closing the window");
  form.reset();
  ExpectHeld(0, "destroying the window");
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace testing_ui
