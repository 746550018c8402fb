// Starting the window where the program cannot write: the sample picture goes through a file in
// the system's temporary directory, so the window starts on it whatever the current directory is.
// A removed current directory stands in for an unwritable one here, since root may write anywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <QString>

#include "image/cimage.h"
#include "picture/temp_dir.h"
#include "ui/frm_test.h"

namespace {

// Makes a directory the current one and removes it; the previous one comes back at the end.
class InRemovedDirectory {
 public:
  explicit InRemovedDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::create_directory(dir);
    std::filesystem::current_path(dir);
    std::filesystem::remove(dir);
  }
  ~InRemovedDirectory() { std::filesystem::current_path(previous_); }
  InRemovedDirectory(const InRemovedDirectory&) = delete;
  InRemovedDirectory& operator=(const InRemovedDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(WindowStart, ShowsTheSampleWhenTheCurrentDirectoryCannotBeWritten) {
  fixtures::TempDir dir;
  std::vector<QString> errors;
  ui::FrmTestServices services;
  services.ShowOpenDialog = [](QWidget*, const QString&, const QString&, const QString&) {
    return QString();
  };
  services.ShowError = [&](QWidget*, const QString&, const QString& text) { errors.push_back(text); };

  InRemovedDirectory removed(dir.Path() / "gone");
  ui::FrmTest form(services);
  form.show();
  EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_NE(form.Pic->Picture(), nullptr);
  EXPECT_NE(form.PicS->Picture(), nullptr);
  ASSERT_NE(form.Image(), nullptr);
  EXPECT_EQ(form.Image()->Width(), 597);
  EXPECT_EQ(form.Image()->Height(), 388);
}

}  // namespace
