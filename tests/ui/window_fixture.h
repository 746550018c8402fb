#pragma once
// A FrmTest with a scripted open-file dialog and a recording error reporter, and the helpers the
// window's tests share.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPointF>
#include <QString>

#include "picture_files.h"
#include "qt_printers.h"
#include "ui/frm_test.h"

namespace platform {
class StdPicture;
}

namespace testing_ui {

struct DialogCall {
  QWidget* owner;
  QString filter;
  QString title;
  QString initDir;
};

struct ErrorShown {
  QString title;
  QString text;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ui::FrmTestServices Services();
  // Clicks CmdOpen with the dialog answering `answer` ("" is a cancel).
  void Open(const QString& answer);
  // Clicks CmdMSRCR with the slider at `iterations`; returns when the enhancement has ended.
  void Enhance(int iterations);
  // The pixel bytes of the window's image buffer and of Pic's drawing surface.
  std::vector<std::uint8_t> BufferBytes() const;
  std::vector<std::uint8_t> SurfaceBytes() const;

  std::deque<QString> dialogAnswers;
  // Run by the scripted dialog just before it answers.
  std::function<void()> beforeAnswer;
  std::vector<DialogCall> dialogCalls;
  std::vector<ErrorShown> errors;
  // The save dialog's answers (nothing: a cancel) and the question about an unsaved result: how
  // often it was asked and what it answers (不保存 unless a test says otherwise).
  std::deque<std::optional<ui::SaveTarget>> saveAnswers;
  int saveDialogs = 0;
  int unsavedQuestions = 0;
  ui::UnsavedAnswer unsavedAnswer = ui::UnsavedAnswer::Discard;
  PictureFiles files;
  std::unique_ptr<ui::FrmTest> form;
};

// What importing `picture` and enhancing it with each count in turn gives, in a separate image
// object.
std::vector<std::uint8_t> ImportedAndEnhanced(const platform::StdPicture& picture,
                                              const std::vector<int>& iterations);

}  // namespace testing_ui
