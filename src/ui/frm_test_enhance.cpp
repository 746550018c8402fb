// The enhancement off the event loop: it runs on a worker thread while the window keeps
// repainting and shows its progress; 取消 or Esc stops it between passes.
#include <QApplication>
#include <QEventLoop>
#include <QProgressBar>

#include "image/cimage.h"
#include "retinex/enhancement_observer.h"
#include "ui/frm_test.h"

namespace ui {

// Shared by the window and its worker. The worker writes the result fields before it posts its
// end; the window reads them only after joining the worker.
struct EnhancementRun {
  retinex::CancellationToken cancel;
  // The latest progress, and whether a report of it is already on its way to the window (reports
  // are not queued faster than the window takes them).
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{0};
  std::atomic<bool> reportPending{false};
  QEventLoop* loop = nullptr;  // the window's thread only
  std::int32_t milliseconds = 0;
  std::exception_ptr error;
  bool cancelled = false;
};

namespace {

// The override cursor shown while an enhancement runs: busy, but the window takes input.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::BusyCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

FrmTest::Outcome FrmTest::RunEnhancement(std::int32_t iterations) {
  retinex::Cimage& image = TheImage();
  auto run = std::make_shared<EnhancementRun>();
  QEventLoop loop;
  run->loop = &loop;
  run_ = run;

  QWidget* const focused = QApplication::focusWidget();
  running_ = true;
  PrgEnhance->setValue(0);
  UpdateCommands();
  BusyCursor busy;
  emit EnhancementStarted();

  worker_ = std::thread([this, run, &image, iterations] {
    retinex::EnhancementObserver observer;
    observer.cancel = &run->cancel;
    observer.progress = [this, run](std::int64_t done, std::int64_t total) {
      run->done.store(done);
      run->total.store(total);
      if (run->reportPending.exchange(true)) return;
      QMetaObject::invokeMethod(
          this,
          [this, run] {
            run->reportPending.store(false);
            if (run == run_) ShowProgress(run->done.load(), run->total.load());
          },
          Qt::QueuedConnection);
    };
    try {
      run->milliseconds =
          image.Frankle_Mccann_Retinex(iterations, retinex::RetinexEngine::Fast, observer);
    } catch (const retinex::CancelledError&) {
      run->cancelled = true;
    } catch (...) {
      run->error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        this,
        [run] {
          if (run->loop != nullptr) run->loop->quit();
        },
        Qt::QueuedConnection);
  });

  // Input goes on reaching the window: the cancel control, Esc, dragging, closing. The commands
  // that would change the picture are disabled, so none of them can run or be queued meanwhile.
  loop.exec();
  run->loop = nullptr;
  StopEnhancement();  // returns at once when the worker has ended; otherwise (the application is
                      // quitting) cancels it and waits

  running_ = false;
  run_.reset();
  UpdateCommands();
  if (focused != nullptr && focused->isEnabled() && QApplication::focusWidget() != focused &&
      isActiveWindow()) {
    focused->setFocus(Qt::OtherFocusReason);
  }

  Outcome outcome;
  outcome.milliseconds = run->milliseconds;
  outcome.error = run->error;
  outcome.cancelled = run->cancelled;
  emit EnhancementEnded();
  return outcome;
}

void FrmTest::ShowProgress(std::int64_t done, std::int64_t total) {
  if (!running_ || total <= 0) return;
  const std::int64_t percent = std::clamp<std::int64_t>(done * 100 / total, 0, 100);
  if (percent > PrgEnhance->value()) PrgEnhance->setValue(static_cast<int>(percent));
}

void FrmTest::StopEnhancement() {
  if (!worker_.joinable()) return;
  if (run_) run_->cancel.Cancel();
  worker_.join();
}

// Stops the running enhancement at its next pass; the buffer is then as before the press.
void FrmTest::CmdCancel_Click() {
  if (run_) run_->cancel.Cancel();
}

}  // namespace ui
