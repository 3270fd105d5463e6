#include "InputThread.h"

void* inputThreadRunnable(void*) { return nullptr; }
bool processChunk(uint32_t, int) { return false; }
void switchToPlaying(InputThreadLocals&) {}
