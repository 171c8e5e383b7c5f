// pixtrim: the desktop JPEG batch tool. Reads the user's settings, runs the
// main dialog and stores the settings it ends with. Needs a display.
#include <QApplication>
#include <cstdlib>

#include "batchtool/encode_pool.h"

#include "batchtool/main_dialog.h"
#include "batchtool/pixtrim_settings.h"
#include "batchtool/qt_text.h"

int main(int argc, char** argv) {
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
