#pragma once
// FrmTest, the program's only window: the working picture in a fixed viewport, the commands to
// open a picture, enhance it and bring it back, the iteration slider, and drag-to-pan.
//
// The controls are public, like a form's controls, so the program's tests can read and drive
// them; the handlers are private and run only from the controls' notifications.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include <QString>

#include "ui/forms/command_button.h"
#include "ui/forms/control_array.h"
#include "ui/forms/form.h"
#include "ui/forms/hscroll_bar.h"
#include "ui/forms/label.h"
#include "ui/forms/picture_box.h"
#include "ui/api/show_save_dialog.h"
#include "ui/handler_boundary.h"

class QAction;
class QProgressBar;

namespace retinex {
class Cimage;
}

namespace ui {

// The state an enhancement on the worker thread shares with the window.
struct EnhancementRun;

// The answer to 是否保存增强结果？
enum class UnsavedAnswer { Save, Discard, Cancel };

// What the window asks of the world outside it. Tests put their own in place of the dialogs and
// the message boxes.
struct FrmTestServices {
  std::function<QString(QWidget* Owner, const QString& Filter, const QString& Title,
                        const QString& InitDir)>
      ShowOpenDialog;
  ErrorReporter ShowError;
  // The save dialog: a path and a format, or nothing when the user cancelled.
  std::function<std::optional<SaveTarget>(QWidget* Owner, const QString& Title)> ShowSaveDialog;
  // Asks whether an enhanced result that was not saved is to be saved first.
  std::function<UnsavedAnswer(QWidget* Owner)> AskSaveResult;

  // The real dialogs and modal message boxes.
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

  // Additions beyond the stored layout, in the free area of Picture1: the save command, the
  // enhancement's progress and its cancel control (shown only while it runs) and the status line.
  forms::CommandButton* CmdSave;
  QProgressBar* PrgEnhance;
  forms::CommandButton* CmdCancel;
  forms::Label* LblStatus;

  // The window's commands as actions, with their keys: Ctrl+O, Ctrl+S (also in Pic's context
  // menu), Ctrl+Z (also in the context menu) and Esc (cancels a running enhancement).
  QAction* ActOpen;
  QAction* ActSave;
  QAction* ActUndo;
  QAction* ActCancel;

  // The window's image object, null before the load and after the unload.
  const retinex::Cimage* Image() const { return Img.get(); }

  // Opens `path` as if it had been chosen in the open-file dialog (after asking about an unsaved
  // result). Used for a path on the command line and a file dropped onto the window.
  void OpenFile(const QString& path);
  // The same for a path given as the system's bytes (from the command line), so a name that is
  // not valid UTF-8 opens too.
  void OpenLocalFile(const std::string& path);

  // True while an enhancement runs on the worker thread.
  bool Enhancing() const { return running_; }
  // True when an enhanced result is shown that has not been saved since.
  bool HasUnsavedResult() const;
  // The iteration counts of the enhancements applied since the picture was imported.
  const std::vector<int>& Enhancements() const { return enhancements_; }
  // True while the picture as opened is shown in place of the result (`\` or the middle button
  // held on the picture).
  bool ShowingOriginal() const { return compareHeld_ != 0; }

 signals:
  // An enhancement has started on the worker thread / has ended (done, failed or cancelled).
  void EnhancementStarted();
  void EnhancementEnded();

 protected:
  void Form_Load() override;
  void Form_Unload(bool& Cancel) override;

  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CmdOpen_Click();
  void CmdMSRCR_Click();
  void CmdReset_Click();
  void CmdSave_Click();
  void CmdCancel_Click();
  void Undo();
  void Iter_Change();
  void Iter_Scroll();
  void Pic_MouseDown(qint16 Button, qint16 Shift, float X, float Y);
  void Pic_MouseMove(qint16 Button, qint16 Shift, float X, float Y);

  void BuildAdditions();
  // Saves the buffer through the save dialog; true when a file was written.
  bool SaveResult();
  // Asks about an unsaved result before it is replaced or the window closes; true to go on.
  bool ConfirmDiscardResult();
  // Enables the commands that fit the state (all that change the picture are off while an
  // enhancement runs) and writes the status line.
  void UpdateCommands();
  QString StatusLine() const;
  // Forgets the enhancements and the undo step: the buffer is about to be imported anew.
  void ForgetEnhancements();
  // Readies the working memory of an enhancement of the buffer on another thread, so that the
  // first enhancement of a newly opened large picture does not spend its time mapping fresh
  // memory.
  void ReadyWorkingMemory();

  // Before/after: bit 1 the key, bit 2 the middle button.
  void HoldCompare(int source);
  void ReleaseCompare(int source);
  void ReleaseAllCompare();

  // The enhancement on the worker thread. Returns when it has ended; the window keeps handling
  // events meanwhile.
  struct Outcome {
    bool done = false;
    std::int32_t milliseconds = 0;
    std::exception_ptr error;
    bool cancelled = false;
  };
  Outcome RunEnhancement(std::int32_t iterations);
  void ShowProgress(std::int64_t done, std::int64_t total);
  // Asks a running enhancement to stop and waits for its thread.
  void StopEnhancement();

  void BuildControls();
  void LoadSamplePictures();
  // Places Pic in the middle of Container's inner area, in one move.
  void CentrePicture();
  // The image object, or an error when there is none.
  retinex::Cimage& TheImage();
  void Run(const QString& command, const std::function<void(QString& step)>& body);

  FrmTestServices services_;
  std::unique_ptr<retinex::Cimage> Img;

  // What the status line tells about the picture.
  QString pictureName_;
  QString resetName_;  // the name of the picture PicS holds
  // The loader's word that the picture decoded only partly (empty when whole), for Pic's picture
  // and for PicS's.
  QString pictureWarning_;
  QString resetWarning_;
  // Iteration counts of the enhancements since the last import, and the state before the last one.
  std::vector<int> enhancements_;
  struct UndoStep {
    std::vector<std::uint8_t> pixels;
    std::vector<int> enhancements;
    std::uint64_t state = 0;
  };
  std::optional<UndoStep> undo_;
  // Every change of the buffer gets a new state number; savedState_ is the one last written.
  std::uint64_t state_ = 0;
  std::uint64_t savedState_ = 0;

  int compareHeld_ = 0;

  // The working memory being readied for the picture last opened (see ReadyWorkingMemory).
  std::future<void> memoryReady_;

  // The running enhancement.
  bool running_ = false;
  bool unloaded_ = false;
  std::thread worker_;
  std::shared_ptr<EnhancementRun> run_;
  // Drag-to-pan: the last left-button press on Pic (Pic's pixels) and the position the last
  // left-button move computed (Container's pixels).
  float DownX = 0;
  float DownY = 0;
  float NewLeft = 0;
  float NewTop = 0;
};

}  // namespace ui
