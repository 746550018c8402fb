#pragma once
// A picture box: shows a picture object, optionally keeps a persistent drawing surface whose device
// context can be drawn into, reports mouse presses and moves with the button codes of
// mouse_codes.h, and can hold child controls in its inner area.
//
// Units are pixels throughout: Left and Top in the parent's inner area, the inner size, and the
// mouse position measured from the inner top-left corner.
//
// Left and Top keep the single-precision value last set. The widget itself stands on the pixel
// grid at that value rounded down (towards minus infinity), so a centring offset of n + 0.5 puts
// the odd pixel on the right or bottom side, for a picture larger than the viewport as for a
// smaller one.
//
// A box can show its content at a display scale (Zoom): its inner size is then the content's size
// times the scale, and the content is drawn scaled with Qt's smooth scaling, from a scaled copy
// kept between repaints. The persistent surface keeps the content's own size and pixels; the inner
// size, the mouse positions and the position stay in displayed pixels, so drag-to-pan's rules
// apply to what is on screen.
#include <cstdint>
#include <memory>

#include <QFrame>

#include "ui/forms/persistent_surface.h"
#include "ui/forms/picture_box_scaled.h"

namespace platform {
class StdPicture;
}

namespace forms {

class PictureBox : public QFrame {
  Q_OBJECT

 public:
  explicit PictureBox(QWidget* parent = nullptr);
  ~PictureBox() override;

  // The platform's single border: a sunken 3D frame, 2 pixels on each side. No border by default.
  void SetSingleBorder(bool single);
  // Whether setting a picture resizes the box to the picture's size in pixels (the box has no
  // border then, so inner and outer size agree).
  void SetAutoSize(bool autoSize) { autoSize_ = autoSize; }
  // Whether the box keeps a persistent drawing surface (see hDC).
  void SetAutoRedraw(bool autoRedraw);

  // Position inside the parent's inner area, in pixels. Each set moves the box at once.
  float Left() const { return left_; }
  float Top() const { return top_; }
  void SetLeft(float left) { Move(left, top_); }
  void SetTop(float top) { Move(left_, top); }
  // Places the box at (left, top) in one move.
  void Move(float left, float top);
  // Places and sizes the box (outer size, whole pixels), as the form's stored layout does.
  void SetBounds(int left, int top, int width, int height);

  // The inner size in pixels (outer size less the border), as displayed.
  float ScaleWidth() const;
  float ScaleHeight() const;

  // The display scale, 1 unless set. Setting it resizes the box to the content's size (the inner
  // size at scale 1) times `zoom`, each side rounded, and keeps Left and Top. Throws
  // std::invalid_argument for a scale that is not positive and finite, and
  // retinex::OverflowError for a displayed side beyond 32 bits, with nothing changed.
  double Zoom() const { return zoom_; }
  void SetZoom(double zoom);
  // The inner size at scale 1: the content's own size in pixels.
  QSize ContentSize() const;
  // How many times the content was scaled for display (for the tests and the measurements).
  std::int64_t Scalings() const { return scaled_.Scalings(); }
  // The displayed pixels the scaled copy covers now, from the inner top-left corner.
  QRect ScaledArea() const { return scaled_.Covered(); }

  // The picture shown; may be null. Setting one (null clears) paints it over the whole persistent
  // surface from its top-left corner, discarding what was drawn there, and auto-sizes the box.
  // A picture of the same size as the content keeps the display scale; any other returns the box
  // to scale 1 first, so it shows at its own size.
  // Throws std::runtime_error, with nothing changed, when the surface for the new size cannot be
  // made.
  const std::shared_ptr<platform::StdPicture>& Picture() const { return picture_; }
  void SetPicture(std::shared_ptr<platform::StdPicture> picture);

  // The persistent surface's device context: what is drawn there shows at the next repaint and
  // stays until a new picture is set. Null without AutoRedraw.
  platform::DcHandle hDC() const { return surface_.hdc(); }
  // Repaints now, showing what was drawn (at any scale: the scaled copy is made again).
  void Refresh();
  // Releases the persistent surface (the box then paints its background only). Used when the form
  // that holds the box unloads.
  void ReleaseSurface() { surface_.Release(); }

  // The parent for child controls: a transparent widget covering the inner area, so children are
  // positioned from the inner top-left corner.
  QWidget* Client();

 signals:
  void MouseDown(qint16 Button, qint16 Shift, float X, float Y);
  void MouseMove(qint16 Button, qint16 Shift, float X, float Y);
  // The display scale changed (by SetZoom, or back to 1 for a picture of another size).
  void ZoomChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  std::uint32_t BackColour() const;
  QPointF InnerPosition(const QPointF& widgetPosition) const;
  void PlaceClient();

  std::shared_ptr<platform::StdPicture> picture_;
  PersistentSurface surface_;
  QWidget* client_ = nullptr;
  float left_ = 0;
  float top_ = 0;
  bool autoSize_ = false;
  bool autoRedraw_ = false;
  double zoom_ = 1;
  QSize contentSize_;  // the inner size at scale 1, held while the scale is not 1
  ScaledPicture scaled_;
};

// A picture's size in pixels at the screen's current density, converted from its HiMetric size
// the way the image buffer's import converts it, so an auto-sized box and the imported buffer
// always agree.
QSize PicturePixelSize(const platform::StdPicture& picture);

}  // namespace forms
