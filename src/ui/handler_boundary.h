#pragma once
// The boundary of every window handler: no error gets past it into Qt's event loop. A handler's
// body names the step it is on; when a step fails, the steps before it stay done, the user is
// shown which step failed and why, and the program goes on.
#include <exception>
#include <functional>

#include <QString>

class QWidget;

namespace ui {

// Shows an error to the user: the window it belongs to, a title and the text.
using ErrorReporter = std::function<void(QWidget* owner, const QString& title, const QString& text)>;

// The text shown for a failed step: "<step>失败。" and, on a new paragraph, "原因：<reason>".
QString FailureText(const QString& step, const QString& reason);

// Why something failed, for the user: for the errors the program knows (a picture file that
// cannot be loaded, an overflow or a lack of memory in the enhancement) a Chinese description
// followed by the error's own message as the details; otherwise the error's message.
QString ErrorReason(const std::exception& error);

// Runs body(step). `step` starts empty; the body sets it to a short description of what it is
// doing before each part that can fail. Any exception is caught and reported with the command's
// name as the title. Never throws.
void RunHandler(QWidget* owner, const QString& command, const ErrorReporter& report,
                const std::function<void(QString& step)>& body) noexcept;

}  // namespace ui
