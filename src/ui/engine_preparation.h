#pragma once
// The enhancement engine's one-time preparations (retinex::PrepareEngine: its task arenas and
// worker threads, the processor's kernels, a working block), started on a background thread when
// the window starts, so that the first press of MSRCR图像增强 costs no more than later ones.
#include <thread>

namespace ui {

class EnginePreparation {
 public:
  // Starts the preparations on a thread of their own.
  EnginePreparation();
  // Waits for them (they take a few milliseconds; the window has long been shown by then).
  ~EnginePreparation();
  EnginePreparation(const EnginePreparation&) = delete;
  EnginePreparation& operator=(const EnginePreparation&) = delete;

 private:
  std::thread thread_;
};

}  // namespace ui
