/*
 * Drives the fit and zoom views of Pic inside the container. The keys, the context menu and
 * Ctrl+wheel all reach ToggleFit, ShowActualSize or ZoomBy, and each call runs through Guarded, so
 * a failure goes to the reporter. The view namespace supplies the sizes and positions; Apply and
 * ShowActualSize then move Pic, each setting applying_ for the duration. The fields isFit_,
 * actualPosition_ and dragging_ are shared by every command, and UpdateActions and UpdateCursor
 * re-read them after each change.
 */
#include "ui/view_controller.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QCursor>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include "ui/forms/picture_box.h"
#include "ui/view_geometry.h"

namespace ui {

namespace {

// One notch of an ordinary mouse wheel.
constexpr int kWheelNotch = 120;

// One command name shared by both zoom keys and the wheel, so a failure in any of them is reported
// under the same name.
const QString kZoomCommand = QStringLiteral("缩放图像");

}  // namespace

PictureView::PictureView(QWidget* window, forms::PictureBox* container, forms::PictureBox* pic,
                         ErrorReporter report)
    : QObject(window), window_(window), report_(std::move(report)), container_(container),
      pic_(pic) {
  fit_ = new QAction(QStringLiteral("适应窗口"), this);
  fit_->setCheckable(true);
  fit_->setShortcut(QKeySequence(Qt::Key_F));
  connect(fit_, &QAction::triggered, this,
          [this] { Guarded(fit_->text(), [this] { ToggleFit(); }); });

  actualSize_ = new QAction(QStringLiteral("实际大小"), this);
  actualSize_->setCheckable(true);
  // Three shortcuts: 1 on the main row, Ctrl+0, and 1 on the keypad, which Qt tells apart through
  // KeypadModifier.
  actualSize_->setShortcuts({QKeySequence(Qt::Key_1), QKeySequence(Qt::CTRL | Qt::Key_0),
                             QKeySequence(Qt::KeypadModifier | Qt::Key_1)});
  connect(actualSize_, &QAction::triggered, this,
          [this] { Guarded(actualSize_->text(), [this] { ShowActualSize(); }); });

  pic_->addAction(fit_);
  pic_->addAction(actualSize_);
  // With ActionsContextMenu, Pic's right-click menu lists the actions added to it, here the fit
  // and actual-size actions.
  pic_->setContextMenuPolicy(Qt::ActionsContextMenu);

  // Ctrl++ also as Ctrl+=, since + is a shifted key on most keyboards.
  auto* zoomIn = new QAction(this);
  zoomIn->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
  connect(zoomIn, &QAction::triggered, this,
          [this] { Guarded(kZoomCommand, [this] { ZoomBy(1, CursorAnchor()); }); });
  auto* zoomOut = new QAction(this);
  zoomOut->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
  connect(zoomOut, &QAction::triggered, this,
          [this] { Guarded(kZoomCommand, [this] { ZoomBy(-1, CursorAnchor()); }); });
  // The zoom actions have no text and belong to the window, not Pic, so they act as keys only and
  // stay out of Pic's context menu.
  window->addAction(zoomIn);
  window->addAction(zoomOut);

  // The wheel can arrive at Pic, the container or its client area, so all three are filtered;
  // presses and resizes are acted on only for the widgets eventFilter names.
  pic_->installEventFilter(this);
  container_->installEventFilter(this);
  container_->Client()->installEventFilter(this);
  // Pic can change its zoom itself, for a picture of another size, so the checks and cursor are
  // refreshed on every ZoomChanged.
  connect(pic_, &forms::PictureBox::ZoomChanged, this, [this] { OnZoomChanged(); });
  UpdateActions();
  UpdateCursor();
}

void PictureView::Guarded(const QString& command, const std::function<void()>& body) {
  // The step RunHandler reports is set to the command before the body runs, so a throw from the
  // body is named by its command.
  RunHandler(window_, command, report_, [&](QString& step) {
    step = command;
    body();
  });
}

double PictureView::Zoom() const { return pic_->Zoom(); }

bool PictureView::CanDrag() const {
  // Displayed size against the container's inner size: larger on either axis means a drag has room
  // to pan.
  return pic_->ScaleWidth() > container_->ScaleWidth() ||
         pic_->ScaleHeight() > container_->ScaleHeight();
}

double PictureView::FitScale() const {
  return view::FitZoom(pic_->ContentSize(),
                       QSizeF(container_->ScaleWidth(), container_->ScaleHeight()));
}

QPointF PictureView::ViewportCentre() const {
  return QPointF(container_->ScaleWidth() / 2, container_->ScaleHeight() / 2);
}

QPointF PictureView::CursorAnchor() const {
  const QPointF at = container_->Client()->mapFromGlobal(QCursor::pos());
  const QRectF viewport(0, 0, container_->ScaleWidth(), container_->ScaleHeight());
  // A key pressed while the cursor is outside the viewport zooms about the centre instead.
  return viewport.contains(at) ? at : ViewportCentre();
}

void PictureView::ToggleFit() {
  // The direction follows isFit_, not the zoom, so a fit view whose fit scale is exactly 1 still
  // toggles back to 1:1.
  if (isFit_) {
    ShowActualSize();
  } else {
    ShowFit();
  }
}

void PictureView::ShowFit() {
  const QSize content = pic_->ContentSize();
  const double fit = FitScale();
  // !(fit > 0) also rejects the 0 FitZoom gives for an empty viewport; the checks are refreshed
  // even when nothing moves.
  if (content.isEmpty() || !(fit > 0)) {
    UpdateActions();
    return;
  }
  const QSize display = view::DisplaySize(content, fit);
  // Centred on both axes: a 400-pixel display in a 1000-pixel viewport stands at x = 300.
  const QPointF centred((container_->ScaleWidth() - display.width()) / 2.0,
                        (container_->ScaleHeight() - display.height()) / 2.0);
  Apply(fit, centred);
  // Set after Apply, so Apply still sees the view being left when deciding whether to remember the
  // 1:1 position.
  isFit_ = true;
  UpdateActions();
  UpdateCursor();
}

void PictureView::ShowActualSize() {
  // Already at the 1:1 view: there is nothing to move.
  if (Zoom() == 1 && !isFit_) {
    UpdateActions();
    return;
  }
  applying_ = true;
  pic_->SetZoom(1);
  // The remembered position is used directly, without anchoring, so pressing F twice restores the
  // 1:1 view exactly.
  pic_->Move(static_cast<float>(actualPosition_.x()), static_cast<float>(actualPosition_.y()));
  applying_ = false;
  isFit_ = false;
  UpdateActions();
  UpdateCursor();
}

void PictureView::ZoomBy(int steps, QPointF anchor) {
  const QSize content = pic_->ContentSize();
  // Zero steps comes from a wheel that has not completed a notch yet.
  if (content.isEmpty() || steps == 0) return;
  const double fit = FitScale();
  // QWIDGETSIZE_MAX bounds the zoom so no displayed side exceeds the largest widget size.
  const view::ZoomRange range = view::RangeFor(content, fit, QWIDGETSIZE_MAX);
  ZoomTo(view::SteppedZoom(Zoom(), steps, fit, range), anchor);
}

void PictureView::ZoomTo(double zoom, QPointF anchor) {
  const QSize content = pic_->ContentSize();
  if (content.isEmpty()) return;
  const double fit = FitScale();
  const view::ZoomRange range = view::RangeFor(content, fit, QWIDGETSIZE_MAX);
  // Clamped, since ZoomTo is public and its callers may pass any zoom.
  zoom = std::clamp(zoom, range.low, range.high);
  // The same zoom changes nothing, except 1 from a fit view whose fit was 1: that still has to
  // become the 1:1 view.
  if (zoom == Zoom() && !(zoom == 1 && isFit_)) return;

  const QSizeF viewport(container_->ScaleWidth(), container_->ScaleHeight());
  const QSize display = view::DisplaySize(content, zoom);
  QPointF position = view::AnchoredPosition(
      QPointF(pic_->Left(), pic_->Top()), QSizeF(pic_->ScaleWidth(), pic_->ScaleHeight()),
      QSizeF(display), anchor, viewport);
  // Back at 1:1 within a pixel of where the 1:1 view was left: stand exactly there again, so
  // zooming in and out does not creep (a centred picture's half-pixel offsets included).
  if (zoom == 1 && std::abs(position.x() - actualPosition_.x()) <= 1 &&
      std::abs(position.y() - actualPosition_.y()) <= 1) {
    // Example: remembered (-200, 0), anchored result (-200.4, 0.5): both within a pixel, so (-200,
    // 0) is used.
    position = actualPosition_;
  }
  Apply(zoom, position);
  // Fit only when the zoom landed exactly on the fit scale, which SteppedZoom stops at; a fit of
  // exactly 1 counts as the 1:1 view.
  isFit_ = zoom == fit && zoom != 1;
  UpdateActions();
  UpdateCursor();
}

void PictureView::Apply(double zoom, QPointF position) {
  // Leaving the 1:1 view: remember where it stood, to come back there.
  if (Zoom() == 1 && !isFit_) actualPosition_ = QPointF(pic_->Left(), pic_->Top());
  applying_ = true;
  pic_->SetZoom(zoom);
  pic_->Move(static_cast<float>(position.x()), static_cast<float>(position.y()));
  applying_ = false;
}

void PictureView::OnZoomChanged() {
  // Pic came back to 1:1 on its own, for a picture of another size: the 1:1 view.
  if (!applying_) isFit_ = false;
  UpdateActions();
  UpdateCursor();
}

void PictureView::UpdateActions() {
  fit_->setChecked(isFit_);
  // Never both checked: 1:1 is shown only outside the fit view.
  actualSize_->setChecked(Zoom() == 1 && !isFit_);
}

void PictureView::UpdateCursor() {
  // Nothing to pan, so the arrow, whatever dragging_ holds.
  if (!CanDrag()) {
    pic_->setCursor(Qt::ArrowCursor);
  } else {
    pic_->setCursor(dragging_ ? Qt::ClosedHandCursor : Qt::OpenHandCursor);
  }
}

bool PictureView::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Wheel: {
      auto* wheel = static_cast<QWheelEvent*>(event);
      // Without Ctrl the wheel is left to the widgets.
      if (!(wheel->modifiers() & Qt::ControlModifier)) break;
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget == nullptr) break;
      // Wheels that report only the horizontal axis still zoom.
      const int delta =
          wheel->angleDelta().y() != 0 ? wheel->angleDelta().y() : wheel->angleDelta().x();
      // Fine-grained wheels send parts of a notch: a step is made for every whole notch.
      wheelRemainder_ += delta;
      // Example: deltas 40, 40, 50 give remainders 40, 80, then 130, making one step with 10
      // carried; division truncates, so -130 gives -1 and carries -10.
      const int steps = wheelRemainder_ / kWheelNotch;
      wheelRemainder_ -= steps * kWheelNotch;
      const QPointF anchor =
          container_->Client()->mapFromGlobal(widget->mapToGlobal(wheel->position()));
      if (steps != 0) Guarded(kZoomCommand, [&] { ZoomBy(steps, anchor); });
      // Consumed even with no whole step, so Ctrl+wheel never scrolls anything.
      wheel->accept();
      return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
      if (watched == pic_) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // buttons() holds the state after the event: a left press sets dragging_ and its release
        // clears it.
        dragging_ = (mouse->buttons() & Qt::LeftButton) != 0;
        UpdateCursor();
      }
      break;
    case QEvent::Resize:
      // A size change can change whether the picture is draggable.
      if (watched == pic_ || watched == container_) UpdateCursor();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace ui
