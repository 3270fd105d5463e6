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
// The longest a datagram waits in the socket for the next batch while
// playing: one frame period, at most this. At 40 ms the audio lead the
// latency controller measures moves with the batches by up to a frame, and
// every stream over RTP in the content matrix repeated a picture after its
// first 10 s.
const int64_t MAX_BATCH_WAIT_USEC = 20000;

// Datagrams of both groups read in one batch while playing (multicast): the
// audio group's first (some may be held from the batch before), the video
// group's after them, each with its arrival on the monotonic clock
// (microseconds) taken from the kernel's time stamp, whether it passed the
// header and sender checks, and whether it holds transport-stream packets
// without an RTP header.
struct RtpBatch {
    RtpPacket packets[RTP_BATCH_DATAGRAMS];
    int64_t arrivals[RTP_BATCH_DATAGRAMS];
    bool accepted[RTP_BATCH_DATAGRAMS];
    bool transport[RTP_BATCH_DATAGRAMS];
    int32_t audioCount;
    int32_t count;
    int32_t nextAudio;  // the next to take of each group
    int32_t nextVideo;
    mmsghdr m_messages[RTP_BATCH_DATAGRAMS];
    iovec m_vectors[RTP_BATCH_DATAGRAMS];
    sockaddr_in m_sources[RTP_BATCH_DATAGRAMS];
    alignas(cmsghdr) unsigned char m_control[RTP_BATCH_DATAGRAMS][CMSG_SPACE(sizeof(timespec))];
};

// The multicast groups (quillet). The main thread joins and leaves them; the
// input thread receives. Rtcp reads the sequence numbers (the last released
// of each stream) and the audio socket.
struct MulticastState {
    int32_t videoSocket = -1;
    int32_t audioSocket = -1;
    ip_mreq videoMembership{};
    ip_mreq audioMembership{};
    // RTCP of each group, on its port + 1.
    int32_t videoRtcpSocket = -1;
    int32_t audioRtcpSocket = -1;
    // The datagram read one at a time (before playing), its source and arrival.
    RtpPacket packet;
    sockaddr_in packetSource{};
    bool packetWaiting = false;  // read and accepted, not yet offered to the reorder stage
    bool packetAudio = false;
    bool packetTransport = false;  // transport-stream packets: no reorder stage
    int64_t packetArrival = 0;
    RtpBatch batch;
    int64_t releaseTime = 0;  // µs: when the latest receive step read; gaps are given up against it
    int32_t lastVideoSeq = -1;
    int32_t lastAudioSeq = -1;
    bool videoCarriageKnown = false;  // the video sender's first datagram told what its RTP carries
    int64_t batchWaitUsec = 0;          // the batch bound set by a test; 0: the frame period, at most 20 ms
    int64_t (*clock)() = gettimeusec;  // the receive's clock; tests set their own
};

// One multicast receive step of the input thread before playing: waits for
// a datagram on the video or audio socket (or until a gap of the reorder
// stage is to be given up), checks its sender and runs the arrival check.
// On RECEIVE_CHUNK nextDatagram has something to give.
ReceiveOutcome receiveMulticastChunk(InputThreadLocals& locals);

// The receive while playing: waits until either group has a datagram, at
// most one batch per batch bound (or until a gap is to be given up), then
// reads what both hold into player.rtp.batch in one go (RTCP of either group
// taken on the way), checking each datagram's header and sender. The silence
// check runs before each wait. On RECEIVE_CHUNK nextDatagram has something
// to give.
ReceiveOutcome receiveMulticastBatch(InputThreadLocals& locals);
// The next datagram to process after a receive step: the datagrams read
// (the batch's in the order of arrival, audio first on a tie) go through
// each stream's reorder stage, which releases them in sequence. *arrival is
// its time on the monotonic clock, *lost the datagrams its stream lost just
// before it. Null when there is nothing more until the next receive step.
RtpPacket* nextDatagram(int* kind, int64_t* arrival, int32_t* lost);
// The batch bound: the longest a datagram waits for its batch, and the
// longest one waits behind a gap. One frame period, at most 20 ms.
int64_t batchBound();
// Sets the batch bound; 0 restores one frame period. For tests.
void setBatchWait(int64_t usec);
// Replaces the monotonic clock (microseconds) the receive reads; null
// restores it. For tests.
void setReceiveClock(int64_t (*clock)());
