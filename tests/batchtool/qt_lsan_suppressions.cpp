// Qt, the X client libraries and the font libraries keep process-wide caches
// and connections until exit; the leak checker of sanitizer builds is told
// that those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Core.so\n"
         "leak:libQt6Gui.so\n"
         "leak:libQt6Widgets.so\n"
         "leak:libQt6XcbQpa.so\n"
         "leak:libxcb\n"
         "leak:libX11.so\n"
         "leak:libfontconfig.so\n"
         "leak:libfreetype.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libdbus-1.so\n";
}
