#pragma once
// A top-level window with the two notifications a form's code hangs on: Load, once, before the
// window is first shown, and Unload when it is closed, with a cancel flag. When the unload is not
// cancelled, the form's controls give up their drawing surfaces at once.
#include <QWidget>

namespace forms {

class Form : public QWidget {
  Q_OBJECT

 public:
  explicit Form(QWidget* parent = nullptr);

  QString Caption() const { return windowTitle(); }
  void SetCaption(const QString& caption) { setWindowTitle(caption); }
  // The window that owns dialogs opened on the form's behalf.
  QWidget* hWnd() { return this; }
  bool Loaded() const { return loaded_; }

  // Runs the load notification before the window is shown for the first time.
  void setVisible(bool visible) override;

 protected:
  // Neither may throw: a form catches at its handlers' boundaries.
  virtual void Form_Load() {}
  virtual void Form_Unload(bool& Cancel) { (void)Cancel; }

  void closeEvent(QCloseEvent* event) override;

 private:
  bool loaded_ = false;
};

// Processes the events already waiting (layout, repaints, timers, posted work) and returns. User
// input is left waiting, so no other command can start in the middle of the caller's.
void DoEvents();

}  // namespace forms
