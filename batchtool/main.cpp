// pixtrim: the desktop JPEG batch tool. Reads the user's settings, runs the
// main dialog and stores the settings it ends with. Needs a display.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "batchtool/encode_pool.h"

#include "batchtool/main_dialog.h"
#include "batchtool/pixtrim_settings.h"
#include "batchtool/qt_text.h"

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display Qt would abort with advice to reinstall; say what is
  // missing instead (a platform named in QT_QPA_PLATFORM is Qt's to check).
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
    std::fputs("pixtrim: no display: it is a desktop program and needs an X or Wayland session "
               "(without one: Xvfb :5 & then DISPLAY=:5 pixtrim)\n",
               stderr);
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Velk"));
  QApplication::setApplicationName(Text(IDS_APP_TITLE));

  const std::unique_ptr<QSettings> store = OpenPixtrimSettings();
  PixtrimSettings settings;
  settings.Load(*store);
  {
    MainDialog dialog(settings);
    dialog.exec();
    settings = dialog.settings();
  }
  settings.Save(*store);
  // A worker still busy in the re-encoder after a cancelled run would meet
  // the program's static objects going away: end without running them.
  if (EncodePool::LiveWorkers() != 0) {
    store->sync();
    std::_Exit(0);
  }
  return 0;
}
