// What the stand-in back-end records of each call, for the tests that load it.
#pragma once

#include <backend_abi.h>

struct StubCall {
  char call[24];
  CmdDocParams doc;
  CmdPageParams page;
  CmdSendParams send;
  int ones;     // black dots in the sheet's bitmap
  int encoded;  // JBIG bytes the renderer's callback made
};

typedef const StubCall* (*PFN_StubCalls)(int* count);
typedef void (*PFN_StubReset)();
typedef void (*PFN_StubFailAfter)(const char* call, int successes);
