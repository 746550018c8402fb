// Before and after: while `\` is held, or the middle button on the picture, Pic shows the picture
// as opened in place of the result; letting go shows the result again. Both are drawn onto Pic's
// persistent surface and shown by its refresh, the way an enhancement's result is; the buffer is
// not touched and nothing is computed. Also: files dropped onto the window.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>

#include "image/cimage.h"
#include "platform/std_picture.h"
#include "ui/frm_test.h"

namespace ui {

namespace {

constexpr int kCompareKey = 1;
constexpr int kCompareButton = 2;

// The first local file among the dropped URLs, or an empty text.
QString DroppedFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return {};
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) return url.toLocalFile();
  }
  return {};
}

}  // namespace

void FrmTest::HoldCompare(int source) {
  if (running_ || unloaded_) return;
  const bool wasHeld = compareHeld_ != 0;
  compareHeld_ |= source;
  if (wasHeld) return;
  const auto& picture = Pic->Picture();
  if (!picture || Pic->hDC() == nullptr) return;
  const QSize size = forms::PicturePixelSize(*picture);
  // Drawn as the box draws a new picture: the whole picture, upright, from the top-left corner.
  picture->Render(Pic->hDC(), 0, 0, size.width(), size.height(), 0, picture->Height(),
                  picture->Width(), -picture->Height(), nullptr);
  Pic->Refresh();
}

void FrmTest::ReleaseCompare(int source) {
  if ((compareHeld_ & source) == 0) return;
  compareHeld_ &= ~source;
  if (compareHeld_ != 0) return;
  if (Img && Pic->hDC() != nullptr) Img->OutPut(Pic->hDC());
  Pic->Refresh();
}

void FrmTest::ReleaseAllCompare() { ReleaseCompare(kCompareKey | kCompareButton); }

// Key auto-repeat sends press and release pairs while the key is held; they are passed over, so
// the picture does not flicker.
void FrmTest::keyPressEvent(QKeyEvent* event) {
  // Without Ctrl, Alt or Meta (a layout may need Shift or AltGr for the key itself).
  constexpr Qt::KeyboardModifiers kCommandModifiers =
      Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
  if (event->key() == Qt::Key_Backslash && !(event->modifiers() & kCommandModifiers)) {
    if (!event->isAutoRepeat()) HoldCompare(kCompareKey);
    event->accept();
    return;
  }
  forms::Form::keyPressEvent(event);
}

void FrmTest::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Backslash) {
    if (!event->isAutoRepeat()) ReleaseCompare(kCompareKey);
    event->accept();
    return;
  }
  forms::Form::keyReleaseEvent(event);
}

// A window that loses the keyboard or the mouse never hears of the release: let go then.
void FrmTest::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) ReleaseAllCompare();
  forms::Form::changeEvent(event);
}

bool FrmTest::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Pic) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) {
      HoldCompare(kCompareButton);
    } else if (event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) {
      ReleaseCompare(kCompareButton);
    }
  }
  return forms::Form::eventFilter(watched, event);
}

void FrmTest::dragEnterEvent(QDragEnterEvent* event) {
  if (!running_ && !unloaded_ && !DroppedFile(event->mimeData()).isEmpty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

// Opened once the drop is over: the question about an unsaved result and an error box are modal
// and must not run inside the drag and drop.
void FrmTest::dropEvent(QDropEvent* event) {
  const QString path = DroppedFile(event->mimeData());
  if (running_ || unloaded_ || path.isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  QTimer::singleShot(0, this, [this, path] { OpenFile(path); });
}

}  // namespace ui
