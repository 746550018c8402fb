#pragma once
// Qt's image-format plugins (and what Qt keeps for them until the process ends) must be made on
// the main thread: made first on a reading or writing thread that ends before the process, they
// were freed twice at exit ("corrupted double-linked list", exit 134 after a TIFF had been
// written). Making them costs about 10 ms, which a picture read and written without Qt's
// readers and writers (a plain JPEG into PNG or BMP) need not pay.
//
// A program that reads or writes pictures on other threads installs a MainThreadOnce that makes
// them, served by its main thread; the loader and the writer call NeedImagePlugins() before they
// use Qt's readers or writers. Without one installed (the window, which reads and writes on its
// main thread, and the Python module) the call does nothing.
#include "base/main_thread_once.h"

namespace retinex {

// Installs `maker` (or none, with nullptr); it must outlive every call of NeedImagePlugins.
void InstallImagePluginMaker(MainThreadOnce* maker);

void NeedImagePlugins();

}  // namespace retinex
