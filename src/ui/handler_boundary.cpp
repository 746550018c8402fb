#include "ui/handler_boundary.h"

#include <cstdio>

namespace ui {

QString FailureText(const QString& step, const QString& reason) {
  const QString what = step.isEmpty() ? QStringLiteral("操作") : step;
  return what + QStringLiteral("失败。\n\n原因：") + reason;
}

void RunHandler(QWidget* owner, const QString& command, const ErrorReporter& report,
                const std::function<void(QString& step)>& body) noexcept {
  QString step;
  QString reason;
  try {
    body(step);
    return;
  } catch (const std::exception& error) {
    reason = QString::fromUtf8(error.what());
  } catch (...) {
    reason = QStringLiteral("未知错误");
  }
  try {
    report(owner, command, FailureText(step, reason));
  } catch (...) {
    // The report itself failed (no memory for a message box, say): say it where it can be seen.
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(command), qUtf8Printable(FailureText(step, reason)));
  }
}

}  // namespace ui
