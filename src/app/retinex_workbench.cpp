// retinex-workbench: the window. Opens FrmTest on the sample picture; closing it ends the program.
#include <QApplication>

#include "ui/forms/screen_density.h"
#include "ui/frm_test.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("retinex-workbench"));
  forms::AdoptScreenTwipsPerPixel();

  ui::FrmTest window;
  window.show();
  return QApplication::exec();
}
