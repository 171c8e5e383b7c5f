// A shared library that loads but exports none of the component entry points.
extern "C" __attribute__((visibility("default"))) int velk_test_no_exports() { return 42; }
