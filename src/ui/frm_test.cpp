#include "ui/frm_test.h"

#include <stdexcept>

#include <QApplication>
#include <QMessageBox>

#include "image/cimage.h"
#include "loader/picture_loader.h"
#include "ui/api/show_open_dialog.h"
#include "ui/sample_picture.h"
#include "ui/view_controller.h"
#include "ui/window_icon.h"

namespace ui {

namespace {

// The stored layout is in twips and was laid out on a screen of 15 twips per pixel (96 dots per
// inch). It is converted at that rate; Qt's high-DPI scaling takes care of denser screens.
constexpr int kLayoutTwipsPerPixel = 15;

struct TwipRect {
  int left, top, width, height;
};

QRect Pixels(TwipRect r) {
  return QRect(r.left / kLayoutTwipsPerPixel, r.top / kLayoutTwipsPerPixel,
               r.width / kLayoutTwipsPerPixel, r.height / kLayoutTwipsPerPixel);
}

constexpr int kClientWidthTwips = 16560;
constexpr int kClientHeightTwips = 9510;

constexpr TwipRect kPicS{1800, 9120, 600, 720};
constexpr TwipRect kCmdReset{2040, 8400, 1815, 375};
constexpr TwipRect kPicture1{4200, 8400, 11655, 1095};
constexpr TwipRect kIter{840, 0, 4215, 375};          // in Picture1
constexpr TwipRect kLblInfo0{0, 120, 720, 180};       // in Picture1
constexpr TwipRect kLblInfo1{5160, 120, 90, 180};     // in Picture1
constexpr TwipRect kCmdMSRCR{120, 8880, 3735, 375};
constexpr TwipRect kCmdOpen{120, 8400, 1935, 375};
constexpr TwipRect kContainer{120, 120, 16305, 8175};
constexpr TwipRect kPic{3000, 1080, 8955, 5820};      // in Container

// The labels' stored heights (180 twips) hold a 12-pixel font.
constexpr int kFontPixelSize = 12;

const QString kTitle = QStringLiteral("基于色彩恒常理论的Retinex");
const QString kOpenTitle = QStringLiteral("选择图像");

void ShowErrorBox(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox::critical(owner, title, text);
}

// The busy cursor, shown for as long as the guard lives.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

QString Quoted(const QString& path) { return QStringLiteral("“") + path + QStringLiteral("”"); }

// Brings the picture into the image buffer. The import reports a picture it could not bring in
// (no buffer could be made for it) only through its result; carrying on would let a later
// enhancement run on an empty buffer and show nothing without a word, so that is an error here.
void ImportPicture(retinex::Cimage& image, const platform::StdPicture* picture) {
  if (picture == nullptr) return;  // no picture: nothing to import, nothing changes
  if (!image.LoadPictureFromStdPicture(picture)) {
    throw std::runtime_error(
        QStringLiteral("无法为 %1×%2 像素的图像建立图像缓冲区（内存不足或图像过大）")
            .arg(picture->PixelWidth())
            .arg(picture->PixelHeight())
            .toStdString());
  }
}

}  // namespace

const QString FrmTest::kOpenFilter =
    QStringLiteral("All Suppported Images |*.bmp;*.jpg;|BMP Images|*.bmp|JPG Images|*.jpg");

FrmTestServices FrmTestServices::Default() {
  return FrmTestServices{&api::ShowOpenDialog, &ShowErrorBox};
}

FrmTest::FrmTest(FrmTestServices services, QWidget* parent)
    : forms::Form(parent), services_(std::move(services)) {
  BuildControls();
  LoadSamplePictures();
  new PictureView(this, Container, Pic, services_.ShowError);  // fit, zoom, cursor; owned by this
}

FrmTest::~FrmTest() = default;

void FrmTest::Run(const QString& command, const std::function<void(QString& step)>& body) {
  RunHandler(this, command, services_.ShowError, body);
}

void FrmTest::BuildControls() {
  QFont font = this->font();
  font.setPixelSize(kFontPixelSize);
  setFont(font);
  setFixedSize(kClientWidthTwips / kLayoutTwipsPerPixel, kClientHeightTwips / kLayoutTwipsPerPixel);
  SetCaption(kTitle);
  setWindowIcon(WindowIcon());

  PicS = new forms::PictureBox(this);
  PicS->SetBounds(Pixels(kPicS).x(), Pixels(kPicS).y(), Pixels(kPicS).width(),
                  Pixels(kPicS).height());
  PicS->hide();

  CmdReset = new forms::CommandButton(this);
  CmdReset->setGeometry(Pixels(kCmdReset));
  CmdReset->SetCaption(QStringLiteral("恢复图像"));

  Picture1 = new forms::PictureBox(this);
  Picture1->SetBounds(Pixels(kPicture1).x(), Pixels(kPicture1).y(), Pixels(kPicture1).width(),
                      Pixels(kPicture1).height());

  Iter = new forms::HScrollBar(Picture1->Client());
  Iter->setGeometry(Pixels(kIter));
  Iter->SetRange(1, 32, 1, 1);
  Iter->SetValue(8);

  auto* info0 = new forms::Label(Picture1->Client());
  info0->setGeometry(Pixels(kLblInfo0));
  info0->SetAutoSize(true);
  info0->SetCaption(QStringLiteral("迭代次数"));
  LblInfo.Add(info0);

  auto* info1 = new forms::Label(Picture1->Client());
  info1->setGeometry(Pixels(kLblInfo1));
  info1->SetAutoSize(true);
  info1->SetCaption(QStringLiteral("8"));
  LblInfo.Add(info1);

  CmdMSRCR = new forms::CommandButton(this);
  CmdMSRCR->setGeometry(Pixels(kCmdMSRCR));
  CmdMSRCR->SetCaption(QStringLiteral("MSRCR图像增强"));

  CmdOpen = new forms::CommandButton(this);
  CmdOpen->setGeometry(Pixels(kCmdOpen));
  CmdOpen->SetCaption(QStringLiteral("选择图像"));

  Container = new forms::PictureBox(this);
  Container->SetBounds(Pixels(kContainer).x(), Pixels(kContainer).y(), Pixels(kContainer).width(),
                       Pixels(kContainer).height());
  Container->SetSingleBorder(true);

  Pic = new forms::PictureBox(Container->Client());
  Pic->SetBounds(Pixels(kPic).x(), Pixels(kPic).y(), Pixels(kPic).width(), Pixels(kPic).height());
  Pic->SetAutoSize(true);
  Pic->SetAutoRedraw(true);

  // Tab indices: Container 0, Pic 1, CmdOpen 2, CmdMSRCR 3, Picture1 4, Iter 5, LblInfo(1) 6,
  // LblInfo(0) 7, CmdReset 8, PicS 9. Labels never take the focus and Qt leaves them out of the
  // tab order, so the chain is set over the other controls.
  QWidget* const tabOrder[] = {Container, Pic, CmdOpen, CmdMSRCR, Picture1, Iter, CmdReset, PicS};
  for (std::size_t i = 0; i + 1 < std::size(tabOrder); ++i) {
    setTabOrder(tabOrder[i], tabOrder[i + 1]);
  }

  connect(CmdOpen, &forms::CommandButton::Click, this, &FrmTest::CmdOpen_Click);
  connect(CmdMSRCR, &forms::CommandButton::Click, this, &FrmTest::CmdMSRCR_Click);
  connect(CmdReset, &forms::CommandButton::Click, this, &FrmTest::CmdReset_Click);
  connect(Iter, &forms::HScrollBar::Change, this, &FrmTest::Iter_Change);
  connect(Iter, &forms::HScrollBar::Scroll, this, &FrmTest::Iter_Scroll);
  connect(Pic, &forms::PictureBox::MouseDown, this, &FrmTest::Pic_MouseDown);
  connect(Pic, &forms::PictureBox::MouseMove, this, &FrmTest::Pic_MouseMove);
}

// The design-time pictures: the sample, stored once for Pic and once for PicS.
void FrmTest::LoadSamplePictures() {
  Run(kTitle, [this](QString& step) {
    step = QStringLiteral("载入示例图像");
    Pic->SetPicture(LoadSamplePicture());
    PicS->SetPicture(LoadSamplePicture());
  });
}

retinex::Cimage& FrmTest::TheImage() {
  if (!Img) throw std::logic_error("the window has no image object");
  return *Img;
}

void FrmTest::CentrePicture() {
  const float left = (Container->ScaleWidth() - Pic->ScaleWidth()) / 2;
  const float top = (Container->ScaleHeight() - Pic->ScaleHeight()) / 2;
  Pic->Move(left, top);
}

void FrmTest::Form_Load() {
  Run(kTitle, [this](QString& step) {
    step = QStringLiteral("居中显示示例图像");
    CentrePicture();
    step = QStringLiteral("创建图像对象");
    Img = std::make_unique<retinex::Cimage>();
    step = QStringLiteral("把示例图像导入图像缓冲区");
    ImportPicture(*Img, Pic->Picture().get());
  });
}

void FrmTest::Form_Unload(bool& Cancel) {
  (void)Cancel;  // closing is never refused
  Run(kTitle, [this](QString& step) {
    step = QStringLiteral("释放图像缓冲区");
    if (Img) Img->DisposeResource();
    Img.reset();
  });
}

void FrmTest::CmdOpen_Click() {
  Run(CmdOpen->Caption(), [this](QString& step) {
    step = QStringLiteral("显示打开文件对话框");
    const QString path = services_.ShowOpenDialog(hWnd(), kOpenFilter, kOpenTitle, QString());
    if (path.isEmpty()) return;  // cancelled: nothing changes

    step = QStringLiteral("载入图像文件") + Quoted(path);
    auto picture = loader::LoadPicture(path.toStdString());
    step = QStringLiteral("显示图像") + Quoted(path);
    Pic->SetPicture(std::move(picture));

    // Lets the new size and the repaint take effect before they are measured. Only events already
    // waiting are processed, no user input, so no other command can run in the middle of this one.
    step = QStringLiteral("更新窗口");
    forms::DoEvents();

    step = QStringLiteral("居中显示图像");
    CentrePicture();

    step = QStringLiteral("把图像") + Quoted(path) + QStringLiteral("导入图像缓冲区");
    ImportPicture(TheImage(), Pic->Picture().get());

    step = QStringLiteral("再次载入图像文件") + Quoted(path) + QStringLiteral("（供恢复图像使用）");
    PicS->SetPicture(loader::LoadPicture(path.toStdString()));
  });
}

void FrmTest::CmdMSRCR_Click() {
  Run(CmdMSRCR->Caption(), [this](QString& step) {
    step = QStringLiteral("读取迭代次数");
    const std::int32_t iterations = Iter->Value();

    std::int32_t milliseconds = 0;
    {
      BusyCursor busy;
      step = QStringLiteral("MSRCR图像增强计算（迭代次数 ") + QString::number(iterations) +
             QStringLiteral("）");
      milliseconds = TheImage().Frankle_Mccann_Retinex(iterations);
    }

    step = QStringLiteral("显示计算用时");
    SetCaption(QStringLiteral("计算用时") + QString::number(milliseconds) + QStringLiteral("ms"));

    step = QStringLiteral("显示增强结果");
    TheImage().OutPut(Pic->hDC());
    Pic->Refresh();
  });
}

void FrmTest::CmdReset_Click() {
  Run(CmdReset->Caption(), [this](QString& step) {
    step = QStringLiteral("恢复载入时的图像");
    Pic->SetPicture(PicS->Picture());
    step = QStringLiteral("把图像导入图像缓冲区");
    ImportPicture(TheImage(), Pic->Picture().get());
  });
}

void FrmTest::Iter_Change() {
  Run(QStringLiteral("迭代次数"), [this](QString& step) {
    step = QStringLiteral("显示迭代次数");
    LblInfo(1).SetCaption(QString::number(Iter->Value()));
  });
}

// While the thumb is dragged the label follows it.
void FrmTest::Iter_Scroll() { Iter_Change(); }

}  // namespace ui
