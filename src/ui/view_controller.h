#pragma once
// Seeing a picture larger than the viewport: a fit view that shows the whole picture, zoom
// between the fit and 400 %, and cursors that show whether the picture can be dragged.
//
// - F (and the context menu's 适应窗口) toggles between the 1:1 view and the fit view: the whole
//   picture scaled to fit the viewport's inner area, centred. Back at 1:1 the picture stands where
//   it stood before.
// - Ctrl+wheel, Ctrl++ and Ctrl+- zoom in steps of 1.25, keeping the point under the cursor in
//   place (the viewport's centre when the cursor is outside it); steps stop at 1:1 and at the fit.
// - 1, Ctrl+0 (and the context menu's 实际大小) return to the 1:1 view where it was left.
// - The cursor over the picture is an open hand when it can be dragged, a closed hand while it is
//   dragged, and the normal arrow when the whole picture is in view.
//
// Only the display changes: Pic shows its drawing surface scaled (PictureBox::SetZoom), and the
// buffer, the pictures and drag-to-pan's handlers are untouched; dragging at a zoom follows the
// same rules on the displayed picture. A new picture of another size comes at 1:1, as always.
#include <functional>

#include <QObject>
#include <QPointF>
#include <QString>

#include "ui/handler_boundary.h"

class QAction;
class QWidget;

namespace forms {
class PictureBox;
}

namespace ui {

class PictureView : public QObject {
  Q_OBJECT

 public:
  // Hooks the view onto `pic` inside `container`; `window` receives the zoom shortcuts. The
  // view is a child of `window`. A command that fails (it should not: only the display changes)
  // is reported through `report`, like the window's own commands, and never reaches Qt.
  PictureView(QWidget* window, forms::PictureBox* container, forms::PictureBox* pic,
              ErrorReporter report);

  // The context menu's actions, added to Pic.
  QAction* FitAction() const { return fit_; }
  QAction* ActualSizeAction() const { return actualSize_; }

  double Zoom() const;
  bool IsFit() const { return isFit_; }
  // Whether the displayed picture is larger than the viewport on some axis, so a drag moves it.
  bool CanDrag() const;

  // The commands, as the keys and the menu run them. Anchors are in the viewport's inner pixels.
  void ToggleFit();
  void ShowFit();
  void ShowActualSize();
  void ZoomBy(int steps, QPointF anchor);
  void ZoomTo(double zoom, QPointF anchor);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Runs a command from a key, the menu or the wheel inside the window's handler boundary.
  void Guarded(const QString& command, const std::function<void()>& body);
  QPointF CursorAnchor() const;
  QPointF ViewportCentre() const;
  double FitScale() const;
  // Moves to `zoom` with Pic's top-left corner at `position`, remembering the 1:1 position when
  // leaving 1:1.
  void Apply(double zoom, QPointF position);
  void OnZoomChanged();
  void UpdateCursor();
  void UpdateActions();

  QWidget* window_;
  ErrorReporter report_;
  forms::PictureBox* container_;
  forms::PictureBox* pic_;
  QAction* fit_;
  QAction* actualSize_;
  bool isFit_ = false;
  bool dragging_ = false;
  bool applying_ = false;
  QPointF actualPosition_;  // where Pic stood at 1:1 before the view left it
  int wheelRemainder_ = 0;
};

}  // namespace ui
