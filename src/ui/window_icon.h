#pragma once
// The window's icon: one 32 x 32 image in 256 colours, drawn by the program itself.
#include <QIcon>
#include <QImage>

namespace ui {

// The icon's artwork: a hazy grey-blue scene on the left half that turns vivid on the right half,
// under a sun, in a dark frame. Indexed, at most 256 colours.
QImage WindowIconImage();
QIcon WindowIcon();

}  // namespace ui
