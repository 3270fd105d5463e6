// Multicast receive step; input thread.
#pragma once

#include "InputThread.h"

// One multicast receive step of the input thread: waits for a datagram on the
// video or audio socket, runs the sequence test and the arrival check.
// On RECEIVE_CHUNK, *length and *kind describe the chunk in rtpPacket.
ReceiveOutcome receiveMulticastChunk(InputThreadLocals& locals, uint32_t* length, int* kind);
