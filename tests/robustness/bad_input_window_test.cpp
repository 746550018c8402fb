// Every bad file a user can pick, opened in the window: a refused file shows one message naming
// the file and the reason and leaves the window exactly as it was (the first load failed); a file
// that must load becomes the working picture, centred, in the buffer and in PicS.
#include <unistd.h>

#include "image/cimage.h"
#include "loader/picture_loader.h"
#include "platform/std_picture.h"
#include "robustness/bad_inputs.h"
#include "window_snapshot.h"

namespace testing_ui {
namespace {

using fixtures::BadInput;

class BadInputsInTheWindow : public SnapshotWindowTest {
 protected:
  // Opens the case's file and checks what the table says of it.
  void ExpectOpenedAsTheTableSays(const BadInput& c) {
    SCOPED_TRACE(c.name);
    // A title and a surface that differ from what an open would give.
    form->Iter->SetValue(1);
    form->CmdMSRCR->click();
    ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
    const WindowSnapshot before = State();

    const QString path = QString::fromStdString(c.path);
    Open(path);
    if (!c.loads) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].title, QStringLiteral("选择图像"));
      EXPECT_TRUE(errors[0].text.contains(path)) << errors[0].text.toStdString();
      EXPECT_TRUE(errors[0].text.contains(QString::fromStdString(c.reason)))
          << errors[0].text.toStdString();
      ExpectUnchanged(before, State());
      errors.clear();
      return;
    }

    ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
    const float W = form->Container->ScaleWidth(), H = form->Container->ScaleHeight();
    EXPECT_EQ(form->Pic->ScaleWidth(), static_cast<float>(c.width));
    EXPECT_EQ(form->Pic->ScaleHeight(), static_cast<float>(c.height));
    EXPECT_EQ(form->Pic->Left(), (W - static_cast<float>(c.width)) / 2);
    EXPECT_EQ(form->Pic->Top(), (H - static_cast<float>(c.height)) / 2);

    const auto loaded = loader::LoadPicture(c.path);
    ASSERT_NE(form->Pic->Picture(), nullptr);
    EXPECT_NE(form->Pic->Picture(), before.pic);
    EXPECT_EQ(form->Pic->Picture()->Pixels(), loaded->Pixels());
    EXPECT_EQ(form->Image()->Width(), c.width);
    EXPECT_EQ(form->Image()->Height(), c.height);
    EXPECT_TRUE(BufferBytes() == ImportedAndEnhanced(*loaded, {})) << "the buffer is not the picture";
    EXPECT_TRUE(SurfaceBytes() == BufferBytes()) << "Pic does not show the picture";
    // PicS holds a second, separate load of the same file.
    ASSERT_NE(form->PicS->Picture(), nullptr);
    EXPECT_NE(form->PicS->Picture(), before.picS);
    EXPECT_NE(form->PicS->Picture(), form->Pic->Picture());
    EXPECT_EQ(form->PicS->Picture()->Pixels(), loaded->Pixels());
    EXPECT_EQ(form->Caption(), before.title);
  }
};

TEST_F(BadInputsInTheWindow, EachIsRefusedWithAReasonOrLoads) {
  fixtures::TempDir dir;
  for (const BadInput& c : fixtures::MakeBadInputs(dir)) {
    if (c.needsUnprivilegedUser) continue;  // UnreadableFileIsRefused
    ExpectOpenedAsTheTableSays(c);
  }
}

// Root reads any file, so the row means something only for another user. When the tests run as
// root, ctest also runs this test as an unprivileged user (see tests/CMakeLists.txt).
TEST_F(BadInputsInTheWindow, UnreadableFileIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can read the file; run as an unprivileged user";
  fixtures::TempDir dir;
  int rows = 0;
  for (const BadInput& c : fixtures::MakeBadInputs(dir)) {
    if (!c.needsUnprivilegedUser) continue;
    ExpectOpenedAsTheTableSays(c);
    ++rows;
  }
  EXPECT_GT(rows, 0) << "the table has no row for an unprivileged user";
}

}  // namespace
}  // namespace testing_ui
