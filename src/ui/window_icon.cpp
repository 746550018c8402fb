#include "ui/window_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

namespace ui {

QImage WindowIconImage() {
  QImage image(32, 32, QImage::Format_RGB32);
  image.fill(QColor(32, 40, 56));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);

  // Sky: faded on the left, clear on the right.
  QLinearGradient sky(0, 2, 0, 20);
  sky.setColorAt(0, QColor(40, 110, 210));
  sky.setColorAt(1, QColor(150, 205, 250));
  painter.fillRect(QRect(2, 2, 28, 18), sky);
  painter.fillRect(QRect(2, 2, 14, 18), QColor(170, 176, 186));

  // Ground: snow-grey on the left, green on the right.
  painter.fillRect(QRect(2, 20, 14, 10), QColor(150, 154, 160));
  painter.fillRect(QRect(16, 20, 14, 10), QColor(40, 150, 70));

  // A sun straddling the two halves.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 200, 40));
  painter.drawEllipse(QPointF(16, 11), 5.5, 5.5);

  // A road narrowing to the horizon.
  painter.setBrush(QColor(90, 90, 96));
  const QPointF road[] = {QPointF(9, 30), QPointF(23, 30), QPointF(17, 20), QPointF(15, 20)};
  painter.drawPolygon(road, 4);
  painter.end();

  return image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
}

QIcon WindowIcon() { return QIcon(QPixmap::fromImage(WindowIconImage())); }

}  // namespace ui
