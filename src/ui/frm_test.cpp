#include "ui/frm_test.h"

#include <stdexcept>
#include <system_error>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "image/cimage.h"
#include "loader/picture_loader.h"
#include "retinex/prepare_engine.h"
#include "ui/api/show_open_dialog.h"
#include "ui/api/show_save_dialog.h"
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

// The additions, in Picture1's free area right of the slider's value, in the buttons' height: the
// save command as wide as 恢复图像, the progress bar and its cancel control; below them, on the row
// of MSRCR图像增强, the status line across Picture1.
constexpr TwipRect kCmdSave{5640, 0, 1815, 375};      // in Picture1
constexpr TwipRect kPrgEnhance{7560, 0, 2700, 375};   // in Picture1
constexpr TwipRect kCmdCancel{10380, 0, 1215, 375};   // in Picture1
constexpr TwipRect kLblStatus{0, 570, 11655, 180};    // in Picture1

// The labels' stored heights (180 twips) hold a 12-pixel font.
constexpr int kFontPixelSize = 12;

const QString kTitle = QStringLiteral("基于色彩恒常理论的Retinex");
const QString kOpenTitle = QStringLiteral("选择图像");

void ShowErrorBox(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox::critical(owner, title, text);
}

UnsavedAnswer AskSaveResultBox(QWidget* owner) {
  QMessageBox box(QMessageBox::Question, kTitle, QStringLiteral("是否保存增强结果？"),
                  QMessageBox::NoButton, owner);
  QPushButton* save = box.addButton(QStringLiteral("保存"), QMessageBox::AcceptRole);
  QPushButton* discard = box.addButton(QStringLiteral("不保存"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box.setDefaultButton(save);
  box.setEscapeButton(cancel);
  box.exec();
  if (box.clickedButton() == save) return UnsavedAnswer::Save;
  if (box.clickedButton() == discard) return UnsavedAnswer::Discard;
  return UnsavedAnswer::Cancel;
}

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
  return FrmTestServices{&api::ShowOpenDialog, &ShowErrorBox, &api::ShowSaveDialog,
                         &AskSaveResultBox};
}

FrmTest::FrmTest(FrmTestServices services, QWidget* parent)
    : forms::Form(parent), services_(std::move(services)) {
  // A service not supplied is the real one.
  const FrmTestServices real = FrmTestServices::Default();
  if (!services_.ShowOpenDialog) services_.ShowOpenDialog = real.ShowOpenDialog;
  if (!services_.ShowError) services_.ShowError = real.ShowError;
  if (!services_.ShowSaveDialog) services_.ShowSaveDialog = real.ShowSaveDialog;
  if (!services_.AskSaveResult) services_.AskSaveResult = real.AskSaveResult;
  BuildControls();
  BuildAdditions();
  LoadSamplePictures();
  new PictureView(this, Container, Pic, services_.ShowError);  // fit, zoom, cursor; owned by this
  pictureName_ = resetName_ = QStringLiteral("示例图像");
  UpdateCommands();
}

// A window destroyed without being closed still stops its worker first.
FrmTest::~FrmTest() { StopEnhancement(); }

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

void FrmTest::BuildAdditions() {
  QWidget* const panel = Picture1->Client();

  CmdSave = new forms::CommandButton(panel);
  CmdSave->setGeometry(Pixels(kCmdSave));
  CmdSave->SetCaption(QStringLiteral("保存图像"));
  // Clicked or reached by Ctrl+S; kept out of the Tab chain, which visits the stored controls in
  // their stored order.
  CmdSave->setFocusPolicy(Qt::ClickFocus);

  PrgEnhance = new QProgressBar(panel);
  PrgEnhance->setGeometry(Pixels(kPrgEnhance));
  PrgEnhance->setRange(0, 100);
  PrgEnhance->setValue(0);
  PrgEnhance->setFormat(QStringLiteral("%p%"));
  PrgEnhance->setAlignment(Qt::AlignCenter);
  PrgEnhance->hide();

  CmdCancel = new forms::CommandButton(panel);
  CmdCancel->setGeometry(Pixels(kCmdCancel));
  CmdCancel->SetCaption(QStringLiteral("取消"));
  CmdCancel->setFocusPolicy(Qt::ClickFocus);
  CmdCancel->hide();

  LblStatus = new forms::Label(panel);
  LblStatus->setGeometry(Pixels(kLblStatus));
  LblStatus->setTextInteractionFlags(Qt::NoTextInteraction);

  const auto action = [this](const QString& text, const QKeySequence& key) {
    auto* a = new QAction(text, this);
    a->setShortcut(key);
    a->setShortcutContext(Qt::WindowShortcut);
    addAction(a);
    return a;
  };
  ActOpen = action(QStringLiteral("选择图像"), QKeySequence(Qt::CTRL | Qt::Key_O));
  ActSave = action(QStringLiteral("保存图像"), QKeySequence(Qt::CTRL | Qt::Key_S));
  ActUndo = action(QStringLiteral("撤销"), QKeySequence(Qt::CTRL | Qt::Key_Z));
  ActCancel = action(QStringLiteral("取消"), QKeySequence(Qt::Key_Escape));

  // The picture's context menu holds the actions each part of the window adds to Pic.
  Pic->setContextMenuPolicy(Qt::ActionsContextMenu);
  Pic->addAction(ActSave);
  Pic->addAction(ActUndo);
  // The middle button held on the picture shows the picture as opened.
  Pic->installEventFilter(this);

  setAcceptDrops(true);

  connect(CmdSave, &forms::CommandButton::Click, this, &FrmTest::CmdSave_Click);
  connect(CmdCancel, &forms::CommandButton::Click, this, &FrmTest::CmdCancel_Click);
  connect(ActOpen, &QAction::triggered, this, &FrmTest::CmdOpen_Click);
  connect(ActSave, &QAction::triggered, this, &FrmTest::CmdSave_Click);
  connect(ActUndo, &QAction::triggered, this, &FrmTest::Undo);
  connect(ActCancel, &QAction::triggered, this, &FrmTest::CmdCancel_Click);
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
    ForgetEnhancements();
    ImportPicture(*Img, Pic->Picture().get());
  });
  UpdateCommands();
}

// Closing while an enhancement runs cancels it and waits for it; an enhanced result that was not
// saved is offered for saving first (取消 keeps the window open).
void FrmTest::Form_Unload(bool& Cancel) {
  StopEnhancement();
  ReleaseAllCompare();
  if (!ConfirmDiscardResult()) {
    Cancel = true;
    return;
  }
  unloaded_ = true;
  Run(kTitle, [this](QString& step) {
    step = QStringLiteral("释放图像缓冲区");
    if (Img) Img->DisposeResource();
    Img.reset();
  });
}

void FrmTest::CmdOpen_Click() {
  if (running_) return;
  QString path;
  Run(CmdOpen->Caption(), [&](QString& step) {
    step = QStringLiteral("显示打开文件对话框");
    path = services_.ShowOpenDialog(hWnd(), kOpenFilter, kOpenTitle, QString());
  });
  if (path.isEmpty()) return;  // cancelled: nothing changes
  OpenFile(path);
}

void FrmTest::OpenFile(const QString& path) { OpenLocalFile(QFile::encodeName(path).toStdString()); }

void FrmTest::OpenLocalFile(const std::string& localPath) {
  const QString path = QFile::decodeName(QByteArray::fromStdString(localPath));
  if (running_ || unloaded_ || localPath.empty()) return;
  if (!ConfirmDiscardResult()) return;
  ReleaseAllCompare();
  Run(CmdOpen->Caption(), [&](QString& step) {
    step = QStringLiteral("载入图像文件") + Quoted(path);
    loader::LoadResult loaded = loader::LoadPicture(localPath, loader::LoadOptions{});
    step = QStringLiteral("显示图像") + Quoted(path);
    Pic->SetPicture(std::move(loaded.picture));
    pictureName_ = QFileInfo(path).fileName();
    pictureWarning_ = QString::fromStdString(loaded.warning);

    // Lets the new size and the repaint take effect before they are measured. Only events already
    // waiting are processed, no user input, so no other command can run in the middle of this one.
    step = QStringLiteral("更新窗口");
    forms::DoEvents();

    step = QStringLiteral("居中显示图像");
    CentrePicture();

    step = QStringLiteral("把图像") + Quoted(path) + QStringLiteral("导入图像缓冲区");
    ForgetEnhancements();
    ImportPicture(TheImage(), Pic->Picture().get());
    ReadyWorkingMemory();

    step = QStringLiteral("再次载入图像文件") + Quoted(path) + QStringLiteral("（供恢复图像使用）");
    PicS->SetPicture(loader::LoadPicture(localPath));
    resetName_ = pictureName_;
    resetWarning_ = pictureWarning_;
  });
  UpdateCommands();
}

void FrmTest::ReadyWorkingMemory() {
  const std::int32_t width = TheImage().Width();
  const std::int32_t height = TheImage().Height();
  const std::int32_t iterations = Iter->Value();
  try {
    // Assigning waits for the readying of the picture opened before, if it still runs.
    memoryReady_ = std::async(std::launch::async, [width, height, iterations] {
      retinex::PrepareWorkingMemory(width, height, iterations);
    });
  } catch (const std::system_error&) {
    // No thread for it: the enhancement maps its memory itself.
  }
}

// The enhancement runs on a worker thread while the window goes on handling events; the commands
// that change the picture are disabled meanwhile. When it ends the title and the result are set
// as they always were; a cancelled one leaves buffer, picture and title as they were.
void FrmTest::CmdMSRCR_Click() {
  if (running_ || unloaded_) return;
  ReleaseAllCompare();
  Run(CmdMSRCR->Caption(), [this](QString& step) {
    step = QStringLiteral("读取迭代次数");
    const std::int32_t iterations = Iter->Value();

    step = QStringLiteral("MSRCR图像增强计算（迭代次数 ") + QString::number(iterations) +
           QStringLiteral("）");
    // The picture before the enhancement, for undo. Without the memory for a copy the
    // enhancement still runs; only undo is not offered for it.
    std::optional<UndoStep> before;
    try {
      const auto bytes = TheImage().PixelBytes();
      before = UndoStep{{bytes.begin(), bytes.end()}, enhancements_, state_};
    } catch (const std::bad_alloc&) {
      before.reset();
    }

    const Outcome outcome = RunEnhancement(iterations);
    if (unloaded_ || outcome.cancelled) return;  // nothing changes
    if (outcome.error) std::rethrow_exception(outcome.error);

    step = QStringLiteral("显示计算用时");
    SetCaption(QStringLiteral("计算用时") + QString::number(outcome.milliseconds) +
               QStringLiteral("ms"));

    undo_ = std::move(before);
    enhancements_.push_back(iterations);
    ++state_;

    step = QStringLiteral("显示增强结果");
    TheImage().OutPut(Pic->hDC());
    Pic->Refresh();
  });
  UpdateCommands();
}

void FrmTest::CmdReset_Click() {
  if (running_ || unloaded_) return;
  ReleaseAllCompare();
  Run(CmdReset->Caption(), [this](QString& step) {
    step = QStringLiteral("恢复载入时的图像");
    Pic->SetPicture(PicS->Picture());
    pictureName_ = resetName_;
    pictureWarning_ = resetWarning_;
    step = QStringLiteral("把图像导入图像缓冲区");
    ForgetEnhancements();
    ImportPicture(TheImage(), Pic->Picture().get());
  });
  UpdateCommands();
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
