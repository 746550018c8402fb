// Pictures at the edges of the enhancement, opened and enhanced in the window: the buffer and
// Pic's surface hold exactly what the enhancement gives on a Cimage with the same pixels; the
// overflowing picture shows a message and keeps everything as it was.
#include <QRegularExpression>

#include "image/cimage.h"
#include "picture/temp_dir.h"
#include "robustness/edge_pictures.h"
#include "window_snapshot.h"

namespace testing_ui {
namespace {

using fixtures::EdgePicture;

class EdgePicturesInTheWindow : public SnapshotWindowTest {};

TEST_F(EdgePicturesInTheWindow, EnhanceGivesTheEnhancementsBytesOrKeepsThePicture) {
  fixtures::TempDir dir;
  for (const EdgePicture& p : fixtures::EdgePictures()) {
    SCOPED_TRACE(p.name);
    const std::string path = dir.File(p.name + ".bmp");
    fixtures::WriteFile(path, fixtures::EdgePictureBmp(p));
    Open(QString::fromStdString(path));
    ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
    ASSERT_EQ(form->Image()->Width(), p.width);
    ASSERT_EQ(form->Image()->Height(), p.height);
    ASSERT_TRUE(BufferBytes() == fixtures::EdgePictureBuffer(p)) << "the picture was not imported as written";

    form->Iter->SetValue(p.iterations);
    const WindowSnapshot before = State();
    form->CmdMSRCR->click();

    if (p.overflows) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].title, QStringLiteral("MSRCR图像增强"));
      EXPECT_TRUE(errors[0].text.contains(QString::fromStdString(p.reason)))
          << errors[0].text.toStdString();
      ExpectUnchanged(before, State());
      errors.clear();
      continue;
    }

    ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^计算用时-?[0-9]+ms$")).match(form->Caption()).hasMatch())
        << form->Caption().toStdString();
    const std::vector<std::uint8_t> buffer = BufferBytes();
    EXPECT_TRUE(buffer == fixtures::EdgePictureEnhanced(p)) << "not the enhancement's bytes";
    EXPECT_TRUE(SurfaceBytes() == buffer) << "Pic does not show the result";
    const int stride = form->Image()->Stride();
    for (int c = 0; c < 3; ++c) {
      if ((p.whiteChannels >> c & 1) == 0) continue;
      for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
          ASSERT_EQ(buffer[static_cast<std::size_t>(y) * stride + 3 * x + c], 255)
              << "channel " << c << " of pixel (" << x << ", " << y << ")";
    }
  }
}

}  // namespace
}  // namespace testing_ui
