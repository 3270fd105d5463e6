#include "MulticastReceive.h"

ReceiveOutcome receiveMulticastChunk(InputThreadLocals&, uint32_t*, int*) { return RECEIVE_FAILED; }
