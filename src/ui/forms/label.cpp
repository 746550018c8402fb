/*
 * A plain-text label aligned top-left. With AutoSize on, adjustSize follows each caption change
 * and the moment AutoSize is switched on.
 */
#include "ui/forms/label.h"

namespace forms {

Label::Label(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void Label::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  if (autoSize_) adjustSize();
}

void Label::SetCaption(const QString& caption) {
  setText(caption);
  if (autoSize_) adjustSize();
}

}  // namespace forms
