#include "Lifecycle.h"

#include <cstdlib>

int runPlayer(int, char**) { return 0; }
void onSignal(int) {}
void shutdownAndExit(int code) { exit(code); }
int chooseExitCode(int, int, int) { return 0; }
int finalExitCode(int code) { return code; }
void blockWorkerSignals() {}
int currentThreadId() { return 0; }
