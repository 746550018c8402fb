// Keeping the result: saving it, the question about an unsaved result, one step of undo, the
// enabled state of the commands and the status line.
#include <filesystem>
#include <stdexcept>

#include <QAction>
#include <QFile>
#include <QProgressBar>

#include "image/cimage.h"
#include "ui/frm_test.h"
#include "writer/picture_writer.h"

namespace ui {

namespace {

QString Quoted(const QString& path) { return QStringLiteral("“") + path + QStringLiteral("”"); }

}  // namespace

bool FrmTest::HasUnsavedResult() const { return !enhancements_.empty() && state_ != savedState_; }

void FrmTest::ForgetEnhancements() {
  enhancements_.clear();
  undo_.reset();
  ++state_;
}

void FrmTest::CmdSave_Click() { SaveResult(); }

// The buffer's pixels as they are, through the one picture writer: a temporary file beside the
// target, renamed into place when complete. A failure leaves an existing file as it was.
//
// Checks the worker rather than running_: closing during a run stops the worker first and may
// then save the result from before the run, while the run's handler has not yet ended.
bool FrmTest::SaveResult() {
  if (worker_.joinable() || unloaded_) return false;
  ReleaseAllCompare();
  bool saved = false;
  Run(CmdSave->Caption(), [&](QString& step) {
    step = QStringLiteral("显示保存对话框");
    const std::optional<SaveTarget> target = services_.ShowSaveDialog(hWnd(), CmdSave->Caption());
    if (!target || target->path.isEmpty()) return;  // cancelled: nothing is written

    step = QStringLiteral("把图像写入文件") + Quoted(target->path);
    const retinex::Cimage& image = TheImage();
    if (image.Width() <= 0 || image.Height() <= 0) {
      throw std::runtime_error("the image buffer is empty: there is no picture to save");
    }
    writer::WriteOptions options;
    // WebP at quality 100 is lossless: every format but JPEG keeps the buffer's pixels exactly.
    if (target->format == writer::OutputFormat::Webp) options.quality = 100;
    writer::WritePicture(image, std::filesystem::path(QFile::encodeName(target->path).toStdString()),
                         target->format, options);
    savedState_ = state_;
    saved = true;
  });
  UpdateCommands();
  return saved;
}

bool FrmTest::ConfirmDiscardResult() {
  if (!HasUnsavedResult()) return true;
  switch (services_.AskSaveResult(hWnd())) {
    case UnsavedAnswer::Save: return SaveResult();
    case UnsavedAnswer::Discard: return true;
    case UnsavedAnswer::Cancel: return false;
  }
  return false;
}

// Brings back the buffer as it was before the last enhancement, byte for byte, and shows it. One
// step: a second undo has nothing to bring back. The title stays as it is.
void FrmTest::Undo() {
  if (running_ || unloaded_ || !undo_) return;
  ReleaseAllCompare();
  Run(ActUndo->text(), [this](QString& step) {
    step = QStringLiteral("恢复增强前的图像");
    retinex::Cimage& image = TheImage();
    const auto bytes = image.PixelBytes();
    if (bytes.size() != undo_->pixels.size()) {
      throw std::logic_error("the image buffer changed size since the enhancement");
    }
    std::copy(undo_->pixels.begin(), undo_->pixels.end(), bytes.begin());
    enhancements_ = std::move(undo_->enhancements);
    state_ = undo_->state;
    undo_.reset();
    step = QStringLiteral("显示图像");
    image.OutPut(Pic->hDC());
    Pic->Refresh();
  });
  UpdateCommands();
}

void FrmTest::UpdateCommands() {
  const bool idle = !running_ && !unloaded_;
  const bool hasPicture = Img && Img->Width() > 0 && Img->Height() > 0;
  for (QWidget* command : {static_cast<QWidget*>(CmdOpen), static_cast<QWidget*>(CmdMSRCR),
                           static_cast<QWidget*>(CmdReset), static_cast<QWidget*>(Iter)}) {
    command->setEnabled(idle);
  }
  CmdSave->setEnabled(idle && hasPicture);
  ActOpen->setEnabled(idle);
  ActSave->setEnabled(idle && hasPicture);
  ActUndo->setEnabled(idle && undo_.has_value());
  ActCancel->setEnabled(running_);
  PrgEnhance->setVisible(running_);
  CmdCancel->setVisible(running_);
  CmdCancel->setEnabled(running_);

  const QString status = StatusLine();
  LblStatus->SetCaption(status);
  LblStatus->setToolTip(pictureWarning_.isEmpty() ? status
                                                  : status + QLatin1Char('\n') + pictureWarning_);
}

// "photo.jpg · 1920×1080 · 增强 2 次 (8, 16)"
QString FrmTest::StatusLine() const {
  QStringList parts{pictureName_};
  // The buffer's size is not touched by a running enhancement, only its pixels.
  if (Img && Img->Width() > 0 && Img->Height() > 0) {
    parts << QStringLiteral("%1×%2").arg(Img->Width()).arg(Img->Height());
  }
  if (!enhancements_.empty()) {
    QStringList counts;
    for (int n : enhancements_) counts << QString::number(n);
    parts << QStringLiteral("增强 %1 次 (%2)")
                 .arg(enhancements_.size())
                 .arg(counts.join(QStringLiteral(", ")));
  }
  if (!pictureWarning_.isEmpty()) parts << QStringLiteral("图像不完整，只解码了一部分");
  return parts.join(QStringLiteral(" · "));
}

}  // namespace ui
