// Morvath2: the registration program. No window; the exit code is always 0.
#include <morvath2/registration.h>

int main() { return morvath2::RunRegistration(GetCommandLineW()); }
