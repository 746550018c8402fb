/*
 * A picture box built on a QFrame. It shows either a StdPicture's pixels directly or, with
 * AutoRedraw, a PersistentSurface that the picture is rendered into, optionally scaled by a
 * display zoom through scaled_. Sizes and positions go through contentsRect, so the border is left
 * out of the surface, the client child and mouse coordinates. At zoom 1 the surface follows the
 * contents rect. At other zooms contentSize_ holds the unscaled size and the widget is the scaled
 * size plus the frame.
 */
#include "ui/forms/picture_box.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <QMouseEvent>
#include <QPainter>

#include "base/checked_narrowing.h"
#include "platform/screen_metrics.h"
#include "platform/std_picture.h"
#include "ui/forms/mouse_codes.h"
#include "ui/view_geometry.h"

namespace forms {

namespace {

// HiMetric to pixels: extent * 1440 / 2540 / twips per pixel, rounded to nearest, ties to even.
std::int32_t HiMetricToPixels(std::int32_t extent, float twipsPerPixel, const char* axis) {
  // Worked: an extent of 2540 HiMetric is 1440 twips, which is 96 pixels at 15 twips per pixel.
  // The 64-bit product keeps extent * 1440 from overflowing.
  const double pixels = static_cast<double>(static_cast<std::int64_t>(extent) * 1440) / 2540.0 /
                        static_cast<double>(twipsPerPixel);
  // The lambda gives ToInt32 the quantity's name, for example "the picture's width".
  return retinex::ToInt32(pixels, [axis] { return std::string("the picture's ") + axis; });
}

int GridPosition(float value, const char* what) {
  // Floors the value, so -0.5 becomes -1 and 10.9 becomes 10.
  return retinex::ToInt32(std::floor(static_cast<double>(value)),
                          [what] { return std::string("the picture box's ") + what; });
}

}  // namespace

QSize PicturePixelSize(const platform::StdPicture& picture) {
  return QSize(HiMetricToPixels(picture.Width(), platform::TwipsPerPixelX(), "width"),
               HiMetricToPixels(picture.Height(), platform::TwipsPerPixelY(), "height"));
}

PictureBox::PictureBox(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::NoFrame);
  setAutoFillBackground(true);
  // Moves arrive with no button held too (button code 0), as the mouse passes over the box.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
}

PictureBox::~PictureBox() = default;

void PictureBox::SetSingleBorder(bool single) {
  if (single) {
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);  // always 2 pixels wide
  } else {
    setFrameStyle(QFrame::NoFrame);
  }
  // The frame width changes the contents rect, and the client child follows it.
  PlaceClient();
}

void PictureBox::SetAutoRedraw(bool autoRedraw) {
  autoRedraw_ = autoRedraw;
  if (!autoRedraw_) {
    // Turning AutoRedraw on makes a blank surface in the background colour; a picture already set
    // is not drawn into it.
    surface_.Release();
  } else if (!surface_.Resize(ContentSize().width(), ContentSize().height(), BackColour(),
                              false)) {
    throw std::runtime_error("the picture box's drawing surface could not be made");
  }
  // The cached scaled image is dropped because its source changed.
  scaled_.Invalidate();
}

void PictureBox::Move(float left, float top) {
  const int x = GridPosition(left, "left");
  const int y = GridPosition(top, "top");
  // left_ and top_ keep the fractional values, while the widget moves to their floors.
  left_ = left;
  top_ = top;
  QFrame::move(x, y);
}

void PictureBox::SetBounds(int left, int top, int width, int height) {
  left_ = static_cast<float>(left);
  top_ = static_cast<float>(top);
  setGeometry(left, top, width, height);
  PlaceClient();
}

float PictureBox::ScaleWidth() const { return static_cast<float>(contentsRect().width()); }
float PictureBox::ScaleHeight() const { return static_cast<float>(contentsRect().height()); }

// At zoom 1 the content size is the contents rect; otherwise it is contentSize_, the unscaled size
// recorded when the zoom was set.
QSize PictureBox::ContentSize() const { return zoom_ == 1 ? contentsRect().size() : contentSize_; }

void PictureBox::SetZoom(double zoom) {
  // The negated test also rejects NaN, for which every comparison is false.
  if (!(zoom > 0) || !std::isfinite(zoom)) {
    throw std::invalid_argument("the picture box's display scale must be positive and finite");
  }
  // Setting the current zoom again does nothing and emits no ZoomChanged.
  if (zoom == zoom_) return;
  // The content size is read before zoom_ changes. Leaving zoom 1 records the contents rect;
  // moving between other zooms keeps the stored size.
  const QSize content = ContentSize();
  const QSize inner = ui::view::DisplaySize(content, zoom);  // may throw: nothing changed yet
  zoom_ = zoom;
  contentSize_ = content;
  scaled_.Invalidate();
  // The scale is set first, so the resize keeps the surface at the content's size.
  resize(inner.width() + 2 * frameWidth(), inner.height() + 2 * frameWidth());
  PlaceClient();
  update();
  emit ZoomChanged();
}

void PictureBox::SetPicture(std::shared_ptr<platform::StdPicture> picture) {
  // A null picture clears the box, and its size is then an empty QSize.
  const QSize pictureSize = picture ? PicturePixelSize(*picture) : QSize();
  const int frame = frameWidth();
  const QSize content = ContentSize();
  QSize inner = content;
  // Only AutoSize lets the picture decide the content size; otherwise the box keeps its size.
  if (autoSize_ && picture) inner = pictureSize;

  // The surface is remade before anything else changes, so a failure leaves the picture, zoom and
  // size as they were.
  if (autoRedraw_ &&
      !surface_.Resize(inner.width(), inner.height(), BackColour(), false)) {
    throw std::runtime_error("the drawing surface of " + std::to_string(inner.width()) + " x " +
                             std::to_string(inner.height()) +
                             " pixels for the picture could not be made");
  }

  // Content of another size comes back at scale 1, at its own size.
  const bool unzoom = zoom_ != 1 && inner != content;
  // Example: at zoom 2 with 200x100 content, an autosized 300x200 picture sets the zoom back to 1,
  // and the box is resized to 300x200 plus twice the frame.
  if (unzoom) zoom_ = 1;
  scaled_.Invalidate();
  picture_ = std::move(picture);
  if ((autoSize_ && picture_) || unzoom) {
    // The else branch is reached only when an autosized picture has exactly the content's size, so
    // the stored size stays the same.
    if (zoom_ == 1) {
      resize(inner.width() + 2 * frame, inner.height() + 2 * frame);
    } else {
      contentSize_ = inner;
    }
  }
  // An empty content size leaves no surface and no context, so nothing is rendered.
  if (autoRedraw_ && picture_ && surface_.hdc() != nullptr) {
    // The whole picture, taken from its bottom edge with a negative height so it comes out upright.
    picture_->Render(surface_.hdc(), 0, 0, pictureSize.width(), pictureSize.height(), 0,
                     picture_->Height(), picture_->Width(), -picture_->Height(), nullptr);
  }
  PlaceClient();
  update();
  // ZoomChanged is emitted last, after the box has its new size and has been queued for
  // repainting.
  if (unzoom) emit ZoomChanged();
}

void PictureBox::Refresh() {
  // Drops the scaled cache and paints at once, without waiting for the event loop.
  scaled_.Invalidate();
  repaint();
}

QWidget* PictureBox::Client() {
  // The client child is made on first request and covers the contents rect from then on.
  if (client_ == nullptr) {
    client_ = new QWidget(this);
    PlaceClient();
  }
  return client_;
}

void PictureBox::PlaceClient() {
  if (client_ != nullptr) client_->setGeometry(contentsRect());
}

std::uint32_t PictureBox::BackColour() const {
  // Gives the background as 0xRRGGBB with alpha dropped, the form that the surface's fill expects.
  return palette().color(backgroundRole()).rgb() & 0xFFFFFFu;
}

QPointF PictureBox::InnerPosition(const QPointF& widgetPosition) const {
  return widgetPosition - QPointF(contentsRect().topLeft());
}

void PictureBox::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);  // the border
  QPainter painter(this);
  // Clipping keeps content from painting over the border drawn just before.
  painter.setClipRect(contentsRect());
  const QPoint origin = contentsRect().topLeft();
  if (zoom_ != 1) {
    QImage source;
    if (autoRedraw_) {
      source = surface_.View();
    } else if (picture_) {
      // Without AutoRedraw, the picture's own pixels are wrapped in a QImage rather than copied.
      source = QImage(picture_->Pixels().data(), picture_->PixelWidth(), picture_->PixelHeight(),
                      picture_->PixelStride(), QImage::Format_BGR888);
    }
    // At least the part of the box that is on screen, so panning within it scales nothing.
    QRect visible = visibleRegion().boundingRect() | event->rect();
    // The visible rect is moved into content coordinates to match the source image.
    visible = visible.translated(-origin);
    scaled_.Draw(painter, origin, source, contentsRect().size(), visible);
  } else if (autoRedraw_) {
    const QImage view = surface_.View();
    if (!view.isNull()) painter.drawImage(origin, view);
  } else if (picture_) {
    const QImage pixels(picture_->Pixels().data(), picture_->PixelWidth(), picture_->PixelHeight(),
                        picture_->PixelStride(), QImage::Format_BGR888);
    // At zoom 1 the picture fills its HiMetric-derived pixel size, so its pixel data is stretched
    // where the two sizes differ.
    painter.drawImage(QRect(origin, PicturePixelSize(*picture_)), pixels);
  }
}

void PictureBox::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  PlaceClient();
  // At a display scale the surface keeps the content's size; the box shows it scaled.
  if (zoom_ != 1) return;
  // At zoom 1 the surface follows the contents rect and keeps its old pixels where the two
  // overlap.
  const QSize inner = contentsRect().size();
  if (autoRedraw_ && (inner.width() != surface_.Width() || inner.height() != surface_.Height())) {
    // A surface that cannot follow the new size keeps the old one; the box then shows that.
    surface_.Resize(inner.width(), inner.height(), BackColour(), true);
  }
}

void PictureBox::mousePressEvent(QMouseEvent* event) {
  const std::int16_t button = ButtonCode(event->button());
  // A button without a code goes to QFrame's own handling and emits nothing.
  if (button == 0) {
    QFrame::mousePressEvent(event);
    return;
  }
  // Coordinates are measured inside the border: with a 2-pixel border, a press at widget point (2,
  // 2) is reported as (0, 0).
  const QPointF at = InnerPosition(event->position());
  emit MouseDown(button, ShiftCode(event->modifiers()), static_cast<float>(at.x()),
                 static_cast<float>(at.y()));
}

void PictureBox::mouseMoveEvent(QMouseEvent* event) {
  const QPointF at = InnerPosition(event->position());
  // A move reports the sum of the buttons held, or 0 when none is held, since mouse tracking is
  // on.
  emit MouseMove(ButtonsCode(event->buttons()), ShiftCode(event->modifiers()),
                 static_cast<float>(at.x()), static_cast<float>(at.y()));
}

}  // namespace forms
