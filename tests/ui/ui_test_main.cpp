// Runs the window's tests inside one QApplication, headless unless a platform is chosen.
//
// The user's configuration folder is pointed at a temporary folder for the run, so that nothing
// the tests do can write into the home folder of whoever runs them; the program keeps no settings,
// so the folder must still be empty at the end, which fails the run otherwise.
#include <gtest/gtest.h>

#include <cstdio>

#include <QApplication>
#include <QDirIterator>
#include <QTemporaryDir>

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir config;
  if (!config.isValid()) {
    std::fprintf(stderr, "no temporary folder for the configuration\n");
    return 1;
  }
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  int result = 0;
  {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  QDirIterator written(config.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                       QDirIterator::Subdirectories);
  while (written.hasNext()) {
    std::fprintf(stderr, "settings written during the tests: %s\n", qPrintable(written.next()));
    result = 1;
  }
  return result;
}
