/*
 * Runs Form_Load only on the first show and Form_Unload on each close; a refused unload ignores
 * the close.
 */
#include "ui/forms/form.h"

#include <QCloseEvent>
#include <QCoreApplication>

#include "ui/forms/picture_box.h"

namespace forms {

Form::Form(QWidget* parent) : QWidget(parent) {}

void Form::setVisible(bool visible) {
  if (visible && !loaded_) {
    // The flag is set before the handler runs, so a show from inside Form_Load does not load
    // twice.
    loaded_ = true;
    Form_Load();
  }
  QWidget::setVisible(visible);
}

void Form::closeEvent(QCloseEvent* event) {
  bool cancel = false;
  Form_Unload(cancel);
  if (cancel) {
    event->ignore();
    return;
  }
  // On an accepted close, every PictureBox below the form gives up its surface.
  for (PictureBox* box : findChildren<PictureBox*>()) box->ReleaseSurface();
  event->accept();
}

void DoEvents() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

}  // namespace forms
