#include "ui/engine_preparation.h"

#include "retinex/prepare_engine.h"

namespace ui {

EnginePreparation::EnginePreparation()
    : thread_([] {
        try {
          retinex::PrepareEngine();
        } catch (...) {
          // Only a head start: the first enhancement does the same work, and reports a failure.
        }
      }) {}

EnginePreparation::~EnginePreparation() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace ui
