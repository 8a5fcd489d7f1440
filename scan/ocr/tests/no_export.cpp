// A library that loads but is no OCR engine.
extern "C" __attribute__((visibility("default"))) int NotTheEngine() { return 0; }
