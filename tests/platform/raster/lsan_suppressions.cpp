// The font libraries keep process-wide caches (font lists, language sets,
// the per-thread font map) until exit; the leak checker of sanitizer builds
// is told that those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libgobject-2.0.so\n";
}
