/*
 * Forwards each clicked signal as Click; with autoDefault off, focus never makes it a dialog's
 * default button.
 */
#include "ui/forms/command_button.h"

namespace forms {

CommandButton::CommandButton(QWidget* parent) : QPushButton(parent) {
  setAutoDefault(false);
  connect(this, &QPushButton::clicked, this, [this] { emit Click(); });
}

}  // namespace forms
