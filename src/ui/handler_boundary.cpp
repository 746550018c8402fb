/*
 * Turns any exception from a window handler into text for the user. RunHandler runs the body,
 * catches whatever it throws, builds the message from ErrorReason and FailureText, and hands it to
 * the reporter. If the reporter itself throws, it prints to stderr instead. ErrorReason chooses a
 * Chinese description from the error's dynamic type and appends the error's own message as
 * details.
 */
#include "ui/handler_boundary.h"

#include <cstdio>
#include <new>

#include "base/errors.h"
#include "io/atomic_file.h"
#include "loader/picture_loader.h"

namespace ui {
namespace {

QString KindText(loader::PictureLoadError::Kind kind) {
  using Kind = loader::PictureLoadError::Kind;
  switch (kind) {
    case Kind::Missing: return QStringLiteral("文件不存在");
    case Kind::Unreadable: return QStringLiteral("无法读取文件（没有读取权限或读取出错）");
    case Kind::NotAFile: return QStringLiteral("所选的不是文件（例如是一个文件夹）");
    case Kind::Empty: return QStringLiteral("文件是空的（0 字节）");
    case Kind::NotAPicture: return QStringLiteral("文件不是图像");
    case Kind::Unsupported: return QStringLiteral("不支持这种图像格式");
    case Kind::Corrupt: return QStringLiteral("图像文件已损坏或不完整");
    case Kind::TooLarge: return QStringLiteral("图像太大");
    case Kind::OutOfMemory: return QStringLiteral("内存不足，无法容纳图像");
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return QStringLiteral("无法载入图像");
}

}  // namespace

QString ErrorReason(const std::exception& error) {
  QString kind;
  // The types are tested in this order and the first match wins; std::bad_alloc and
  // OutOfMemoryError share one text.
  if (const auto* load = dynamic_cast<const loader::PictureLoadError*>(&error)) {
    kind = KindText(load->kind());
  } else if (dynamic_cast<const io::FileError*>(&error) != nullptr) {
    kind = QStringLiteral("无法写入文件");
  } else if (dynamic_cast<const retinex::OverflowError*>(&error) != nullptr) {
    kind = QStringLiteral("计算中数值溢出");
  } else if (dynamic_cast<const retinex::OutOfMemoryError*>(&error) != nullptr ||
             dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
    kind = QStringLiteral("内存不足");
  }
  const QString details = QString::fromUtf8(error.what());
  // An error of no known type gives its message alone: a std::runtime_error("x") yields just "x".
  return kind.isEmpty() ? details : kind + QStringLiteral("。\n详细信息：") + details;
}

QString FailureText(const QString& step, const QString& reason) {
  const QString what = step.isEmpty() ? QStringLiteral("操作") : step;
  return what + QStringLiteral("失败。\n\n原因：") + reason;
}

void RunHandler(QWidget* owner, const QString& command, const ErrorReporter& report,
                const std::function<void(QString& step)>& body) noexcept {
  // Declared outside the try so that, after a throw, it still holds the last step the body named
  // before failing.
  QString step;
  QString reason;
  try {
    body(step);
    // Returns here on success, so the reporter is called only after a failure.
    return;
  } catch (const std::exception& error) {
    reason = ErrorReason(error);
  } catch (...) {
    reason = QStringLiteral("未知错误");
  }
  try {
    // With an empty step the text reads "操作失败。" followed by the reason.
    report(owner, command, FailureText(step, reason));
  } catch (...) {
    // The report itself failed (no memory for a message box, say): say it where it can be seen.
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(command), qUtf8Printable(FailureText(step, reason)));
  }
}

}  // namespace ui
