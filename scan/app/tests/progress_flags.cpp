// The progress window's two flags, which the application defines with its
// progress window; the writer's tests and harnesses run without one.
#include <output_writer.h>

std::atomic<bool> bStopProgress{false};
std::atomic<bool> bProgressClosed{true};
