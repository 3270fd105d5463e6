// Multicast receive step; input thread.
#pragma once

#include "InputThread.h"
#include "PlayerState.h"

// One multicast receive step of the input thread: waits for a datagram on the
// video or audio socket, runs the sequence test and the arrival check.
// On RECEIVE_CHUNK, *length and *kind describe the chunk in rtpPacket.
ReceiveOutcome receiveMulticastChunk(InputThreadLocals& locals, uint32_t* length, int* kind);

// The receive while playing: waits until either group has a datagram, at
// most one batch per 20 ms, then reads what both hold into player.rtpBatch
// in one go (RTCP of either group taken on the way). The silence check runs
// before each wait. On RECEIVE_CHUNK the batch holds at least one datagram.
ReceiveOutcome receiveMulticastBatch(InputThreadLocals& locals);
// The batch's next datagram in the order of arrival (audio first on a tie),
// through the sequence test and the arrival notes; *arrival is its time on
// the monotonic clock. Datagrams shorter than their header are dropped on
// the way. Null when the batch is through.
RtpPacket* takeBatchDatagram(InputThreadLocals& locals, int* kind, int64_t* arrival);
// Sets the longest a datagram waits for its batch; 0 restores 20 ms. For tests.
void setBatchWait(int64_t usec);
