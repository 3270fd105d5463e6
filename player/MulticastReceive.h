// Multicast receive step; input thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include "InputThread.h"
#include "MulticastGroups.h"
#include "libcommon.h"

enum { RTP_BATCH_DATAGRAMS = 64 };

// No datagram, or one stream silent, for this long: the player stops.
enum : int64_t { MULTICAST_SILENCE_USEC = 5000000 };
// The longest a datagram waits in the socket for the next batch while playing.
const int64_t BATCH_WAIT_USEC = 20000;

// Datagrams of both groups read in one batch while playing (multicast): the
// audio group's first (some may be held from the batch before), the video
// group's after them, each with its arrival on the monotonic clock
// (microseconds) taken from the kernel's time stamp.
struct RtpBatch {
    RtpPacket packets[RTP_BATCH_DATAGRAMS];
    int64_t arrivals[RTP_BATCH_DATAGRAMS];
    int32_t audioCount;
    int32_t count;
    int32_t nextAudio;  // the next to take of each group
    int32_t nextVideo;
    mmsghdr m_messages[RTP_BATCH_DATAGRAMS];
    iovec m_vectors[RTP_BATCH_DATAGRAMS];
    alignas(cmsghdr) unsigned char m_control[RTP_BATCH_DATAGRAMS][CMSG_SPACE(sizeof(timespec))];
};

// The multicast groups (quillet). The main thread joins and leaves them; the
// input thread receives. Rtcp reads the sequence numbers and the audio socket.
struct MulticastState {
    int32_t videoSocket = -1;
    int32_t audioSocket = -1;
    ip_mreq videoMembership{};
    ip_mreq audioMembership{};
    // RTCP of each group, on its port + 1.
    int32_t videoRtcpSocket = -1;
    int32_t audioRtcpSocket = -1;
    RtpPacket packet;
    RtpBatch batch;
    int32_t lastVideoSeq = -1;
    int32_t lastAudioSeq = -1;
    int64_t batchWaitUsec = BATCH_WAIT_USEC;  // the batch bound; tests shorten it
    int64_t (*clock)() = gettimeusec;         // the receive's clock; tests set their own
};

// One multicast receive step of the input thread: waits for a datagram on the
// video or audio socket, runs the sequence test and the arrival check.
// On RECEIVE_CHUNK, *length and *kind describe the chunk in rtpPacket.
ReceiveOutcome receiveMulticastChunk(InputThreadLocals& locals, uint32_t* length, int* kind);

// The receive while playing: waits until either group has a datagram, at
// most one batch per 20 ms, then reads what both hold into player.rtp.batch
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
// Replaces the monotonic clock (microseconds) the receive reads; null
// restores it. For tests.
void setReceiveClock(int64_t (*clock)());
