/*
 * Keeps the installed maker in an atomic pointer that NeedImagePlugins reads. With none installed,
 * needing does nothing.
 */
#include "base/image_plugins.h"

#include <atomic>

namespace retinex {
namespace {
std::atomic<MainThreadOnce*> installed{nullptr};
}  // namespace

void InstallImagePluginMaker(MainThreadOnce* maker) { installed.store(maker); }

void NeedImagePlugins() {
  if (MainThreadOnce* maker = installed.load()) maker->Need();
}

}  // namespace retinex
