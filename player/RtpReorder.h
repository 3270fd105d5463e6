// The reorder stage of the multicast variant: each stream's datagrams in
// sequence-number order before anything reads their payload; input thread.
#pragma once

#include <cstdint>

#include "MulticastGroups.h"

// Datagrams a stream can hold behind a gap: 40 ms of 15 Mbit/s video are
// some 55; a burst after jitter may bring more at once.
enum { REORDER_SLOTS = 128 };

// One held or released datagram. seq is the extended sequence number (RFC
// 3550: the 16-bit number with its count of wraps) the slot last held.
struct ReorderSlot {
    int64_t seq = -1;
    bool held = false;      // waits for its turn
    bool released = false;  // seq went on: a copy of it is a duplicate
    int64_t arrival = 0;
    RtpPacket packet;
};

// What the stage did with a datagram offered to it.
enum ReorderVerdict {
    REORDER_IN_ORDER = 0,   // the next in sequence: process it now, then what reorderNext releases
    REORDER_HELD = 1,       // copied into the stage: it waits for a gap before it
    REORDER_DUPLICATE = 2,  // a copy of one already released: dropped
    REORDER_LATE = 3,       // older than what was released (its gap was given up): dropped
};

// One stream's stage. Its figures are printed with the statistics.
struct ReorderStream {
    const char* name = "";  // "Video", "Audio": the loss message's first word
    bool started = false;
    int64_t nextSeq = 0;    // extended number of the next datagram to release
    int32_t heldCount = 0;
    int64_t gapSince = 0;   // µs: arrival of the datagram that has waited longest behind the gap
    // A datagram too far ahead for the slots, or one that restarts the
    // numbering: it waits here while everything held before it goes on.
    bool overflowHeld = false;
    bool restartHeld = false;
    ReorderSlot overflow;
    int64_t releaseThrough = -1;  // every gap up to this number is given up at once
    int32_t badSeq = -1;          // a far jump back waits for its successor to confirm it
    int32_t lostBefore = 0;       // datagrams given up just before the next to release
    uint32_t duplicates = 0;
    uint32_t late = 0;
    uint32_t gapsGivenUp = 0;
    uint32_t lost = 0;
    ReorderSlot slots[REORDER_SLOTS];
};

// Both streams' stages; input thread only. The statistics read the figures.
struct ReorderState {
    ReorderState()
    {
        video.name = "Video";
        audio.name = "Audio";
    }
    ReorderStream video;
    ReorderStream audio;
    // How long a datagram waits behind a gap, from its arrival: the batch
    // bound (a frame period, at most 20 ms). A datagram may wait that long
    // in its socket for the next batch anyway, which the latency covers, so
    // one held behind a gap comes no later than one read in a late batch.
    int64_t holdUsec = 40000;
};

// Offers a decoded datagram that arrived at `arrival` (µs). REORDER_IN_ORDER
// leaves it where it is; REORDER_HELD copies it.
ReorderVerdict reorderOffer(ReorderStream& stream, const RtpPacket& packet, int64_t arrival);

// The next held datagram due at `now` (µs; 0: only what is in sequence or
// pushed out): the one in sequence, or, once
// the gap before it has waited holdUsec (or is pushed out by a datagram
// beyond the slots), the first after the gap, which is then given up with
// the loss message. *lost tells how many datagrams the stream lost just
// before it. Null when nothing is due. The datagram stays valid until the
// next call on the stream.
RtpPacket* reorderNext(ReorderStream& stream, int64_t now, int64_t* arrival, int32_t* lost);

// When the stream's gap is given up (µs), or 0 while nothing waits.
int64_t reorderDeadline(const ReorderStream& stream);
// The earlier of both streams' deadlines (µs), or 0 while neither waits.
int64_t reorderWake();
