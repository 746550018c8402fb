// Drag-to-pan: a picture larger than the viewport follows the mouse while the left button is held,
// within limits that keep the viewport covered.
#include "ui/forms/mouse_codes.h"
#include "ui/frm_test.h"

namespace ui {

// Records where the picture was grabbed, in Pic's own pixels.
void FrmTest::Pic_MouseDown(qint16 Button, qint16 Shift, float X, float Y) {
  (void)Shift;
  if (Button != forms::kLeftButton) return;
  DownX = X;
  DownY = Y;
}

// Moves Pic so that the grabbed point follows the pointer. A step past the left or top edge stops
// at that edge; a step past the right or bottom limit is refused whole. An axis on which Pic lies
// right of or below the viewport's edge (a centred picture smaller than the viewport) never moves.
void FrmTest::Pic_MouseMove(qint16 Button, qint16 Shift, float X, float Y) {
  (void)Shift;
  if (Button != forms::kLeftButton) return;
  Run(QStringLiteral("拖动图像"), [&](QString& step) {
    step = QStringLiteral("移动图像");
    NewLeft = Pic->Left() + X - DownX;
    NewTop = Pic->Top() + Y - DownY;

    if (!(Pic->Left() > 0)) {
      if (NewLeft > 0) {
        Pic->SetLeft(0);
      } else if (NewLeft >= Container->ScaleWidth() - Pic->ScaleWidth()) {
        Pic->SetLeft(NewLeft);
      }
    }
    if (!(Pic->Top() > 0)) {
      if (NewTop > 0) {
        Pic->SetTop(0);
      } else if (NewTop >= Container->ScaleHeight() - Pic->ScaleHeight()) {
        Pic->SetTop(NewTop);
      }
    }
  });
}

}  // namespace ui
