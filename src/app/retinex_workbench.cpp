// retinex-workbench: the window. Opens FrmTest on the sample picture, or on the picture named on
// the command line; closing it ends the program. --help and --version print and exit without
// opening a window (so they work without a display).
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "app/command_line.h"
#include "retinex_version.h"
#include "ui/api/dialog_session.h"
#include "ui/engine_preparation.h"
#include "ui/forms/screen_density.h"
#include "ui/frm_test.h"

namespace {

// QApplication takes its own options (-platform, -style, ...) out of argv; what is left is ours,
// as the bytes the system gave, so a file name that is not valid UTF-8 stays whole.
std::vector<std::string> Arguments(int argc, char* argv[]) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  return args;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Help and version before Qt is started: they need no display.
  const app::CommandLine early = app::ParseCommandLine({argv + (argc > 0 ? 1 : 0), argv + argc});
  if (early.help) {
    std::fputs(app::HelpText().c_str(), stdout);
    return 0;
  }
  if (early.version) {
    std::fputs(app::VersionText().c_str(), stdout);
    return 0;
  }

  api::KeepNoSettings();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("retinex-workbench"));
  QApplication::setApplicationVersion(QString::fromLatin1(retinex::kVersion));

  const app::CommandLine line = app::ParseCommandLine(Arguments(argc, argv));
  if (!line.error.empty()) {
    std::fprintf(stderr, "retinex-workbench: %s\n%s", line.error.c_str(), app::HelpText().c_str());
    return 2;
  }

  forms::AdoptScreenTwipsPerPixel();
  // The enhancement engine's one-time preparations, while the window comes up.
  ui::EnginePreparation preparation;

  ui::FrmTest window;
  window.show();
  if (!line.path.empty()) {
    // Once the window is up: a picture that cannot be opened leaves the sample and shows the
    // usual error box over the window.
    const std::string path = line.path;
    QTimer::singleShot(0, &window, [&window, path] { window.OpenLocalFile(path); });
  }
  return QApplication::exec();
}
