#pragma once
// FrmTest, the program's only window: the working picture in a fixed viewport, the commands to
// open a picture, enhance it and bring it back, the iteration slider, and drag-to-pan.
//
// The controls are public, like a form's controls, so the program's tests can read and drive
// them; the handlers are private and run only from the controls' notifications.
#include <functional>
#include <memory>

#include <QString>

#include "ui/forms/command_button.h"
#include "ui/forms/control_array.h"
#include "ui/forms/form.h"
#include "ui/forms/hscroll_bar.h"
#include "ui/forms/label.h"
#include "ui/forms/picture_box.h"
#include "ui/handler_boundary.h"

namespace retinex {
class Cimage;
}

namespace ui {

// What the window asks of the world outside it. Tests put their own in place of the dialog and
// the message box.
struct FrmTestServices {
  std::function<QString(QWidget* Owner, const QString& Filter, const QString& Title,
                        const QString& InitDir)>
      ShowOpenDialog;
  ErrorReporter ShowError;

  // The real open-file dialog and a modal error message box.
  static FrmTestServices Default();
};

class FrmTest : public forms::Form {
  Q_OBJECT

 public:
  explicit FrmTest(FrmTestServices services = FrmTestServices::Default(),
                   QWidget* parent = nullptr);
  ~FrmTest() override;

  // The filter text handed to the open-file dialog. ("Suppported" is spelt as the program has
  // always shown it.)
  static const QString kOpenFilter;

  // Controls, in the window's stored order.
  forms::PictureBox* PicS;
  forms::CommandButton* CmdReset;
  forms::PictureBox* Picture1;
  forms::HScrollBar* Iter;
  forms::ControlArray<forms::Label> LblInfo;
  forms::CommandButton* CmdMSRCR;
  forms::CommandButton* CmdOpen;
  forms::PictureBox* Container;
  forms::PictureBox* Pic;

  // The window's image object, null before the load and after the unload.
  const retinex::Cimage* Image() const { return Img.get(); }

 protected:
  void Form_Load() override;
  void Form_Unload(bool& Cancel) override;

 private:
  void CmdOpen_Click();
  void CmdMSRCR_Click();
  void CmdReset_Click();
  void Iter_Change();
  void Iter_Scroll();
  void Pic_MouseDown(qint16 Button, qint16 Shift, float X, float Y);
  void Pic_MouseMove(qint16 Button, qint16 Shift, float X, float Y);

  void BuildControls();
  void LoadSamplePictures();
  // Places Pic in the middle of Container's inner area, in one move.
  void CentrePicture();
  // The image object, or an error when there is none.
  retinex::Cimage& TheImage();
  void Run(const QString& command, const std::function<void(QString& step)>& body);

  FrmTestServices services_;
  std::unique_ptr<retinex::Cimage> Img;
  // Drag-to-pan: the last left-button press on Pic (Pic's pixels) and the position the last
  // left-button move computed (Container's pixels).
  float DownX = 0;
  float DownY = 0;
  float NewLeft = 0;
  float NewTop = 0;
};

}  // namespace ui
