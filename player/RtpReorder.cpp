// The reorder stage: each multicast stream's datagrams released in
// sequence-number order, a gap waited for at most the hold bound, copies and
// stragglers dropped. It reads the RTP sequence number only, never the
// payload: what a loss means for the stream is its consumer's business.
// A datagram that comes in sequence is released where it lies, without a
// copy; only those behind a gap are copied into the slots. Input thread.
#include "RtpReorder.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>

#include "PlayerState.h"
#include "libcommon.h"

namespace {

const int64_t SEQUENCE_RANGE = 65536;
// RFC 3550 A.1: a datagram this far behind the stream is taken for a sender
// that numbers afresh once its successor comes next.
const int64_t MAX_MISORDER = 100;

ReorderSlot& slotOf(ReorderStream& stream, int64_t seq)
{
    return stream.slots[seq % REORDER_SLOTS];
}

// The 16-bit number taken as the extended one nearest the next expected.
int64_t extended(const ReorderStream& stream, uint16_t seq)
{
    return stream.nextSeq + int16_t(uint16_t(seq - uint16_t(stream.nextSeq)));
}

// A first number of a numbering: one range up, so that the datagrams up to
// half a range behind it still have positive numbers.
int64_t freshNumbering(int64_t after, uint16_t seq)
{
    return (after / SEQUENCE_RANGE + 1) * SEQUENCE_RANGE + seq;
}

void copyInto(ReorderSlot& slot, const RtpPacket& packet, int64_t seq, int64_t arrival)
{
    size_t bytes = std::min<size_t>(RTP_HEADER_BYTES + size_t(packet.payloadLength), RTP_DATAGRAM_BYTES);
    slot.seq = seq;
    slot.held = true;
    slot.released = false;
    slot.arrival = arrival;
    slot.packet.sequenceNumber = packet.sequenceNumber;
    slot.packet.timestamp = packet.timestamp;
    slot.packet.payloadLength = packet.payloadLength;
    memcpy(slot.packet.datagram, packet.datagram, bytes);
}

void markReleased(ReorderSlot& slot, int64_t seq)
{
    slot.seq = seq;
    slot.held = false;
    slot.released = true;
}

bool holds(ReorderStream& stream, int64_t seq)
{
    ReorderSlot& slot = slotOf(stream, seq);
    return slot.held && slot.seq == seq;
}

int64_t firstHeld(ReorderStream& stream)
{
    for (int64_t seq = stream.nextSeq; seq < stream.nextSeq + REORDER_SLOTS; ++seq) {
        if (holds(stream, seq))
            return seq;
    }
    stream.heldCount = 0;  // never reached: every held datagram lies within the slots ahead
    return stream.nextSeq;
}

void updateGapSince(ReorderStream& stream)
{
    int64_t since = INT64_MAX;
    for (const ReorderSlot& slot : stream.slots) {
        if (slot.held)
            since = std::min(since, slot.arrival);
    }
    stream.gapSince = since;
}

void holdCopy(ReorderStream& stream, ReorderSlot& slot, const RtpPacket& packet, int64_t seq, int64_t arrival)
{
    copyInto(slot, packet, seq, arrival);
    if (stream.heldCount == 0 || arrival < stream.gapSince)
        stream.gapSince = arrival;
    stream.heldCount++;
}

// The datagrams from nextSeq up to `to` are taken for lost.
void giveUpGap(ReorderStream& stream, int64_t to)
{
    int64_t missing = to - stream.nextSeq;
    if (missing <= 0)
        return;
    logTo(stderr, LOG_DEBUG, "%s packet lost! Got %d, expected %d.", stream.name, int(to % SEQUENCE_RANGE),
          int(stream.nextSeq % SEQUENCE_RANGE));
    stream.gapsGivenUp++;
    stream.lost += uint32_t(missing);
    stream.lostBefore = int32_t(std::min<int64_t>(missing, INT32_MAX));
    stream.nextSeq = to;
}

// A confirmed new numbering: what the slots remember belongs to the old one.
void renumber(ReorderStream& stream)
{
    for (ReorderSlot& slot : stream.slots) {
        slot.seq = -1;
        slot.held = slot.released = false;
    }
    stream.nextSeq = freshNumbering(stream.nextSeq, stream.overflow.packet.sequenceNumber);
    holdCopy(stream, slotOf(stream, stream.nextSeq), stream.overflow.packet, stream.nextSeq, stream.overflow.arrival);
    stream.restartHeld = false;
    stream.badSeq = -1;
}

ReorderVerdict dropBehind(ReorderStream& stream, const RtpPacket& packet, int64_t seq, int64_t arrival)
{
    ReorderSlot& slot = slotOf(stream, seq);
    if (stream.nextSeq - seq <= REORDER_SLOTS && slot.seq == seq && slot.released) {
        stream.duplicates++;
        return REORDER_DUPLICATE;
    }
    if (stream.nextSeq - seq > MAX_MISORDER) {
        if (packet.sequenceNumber == stream.badSeq) {
            copyInto(stream.overflow, packet, seq, arrival);
            stream.restartHeld = true;
            return REORDER_HELD;
        }
        stream.badSeq = (packet.sequenceNumber + 1) % SEQUENCE_RANGE;
    }
    stream.late++;
    return REORDER_LATE;
}

RtpPacket* release(ReorderStream& stream, ReorderSlot& slot, int64_t* arrival, int32_t* lost)
{
    markReleased(slot, stream.nextSeq);
    stream.nextSeq++;
    stream.heldCount--;
    if (stream.heldCount > 0)
        updateGapSince(stream);
    *arrival = slot.arrival;
    *lost = stream.lostBefore;
    stream.lostBefore = 0;
    return &slot.packet;
}

}  // namespace

ReorderVerdict reorderOffer(ReorderStream& stream, const RtpPacket& packet, int64_t arrival)
{
    if (!stream.started) {
        stream.started = true;
        stream.nextSeq = freshNumbering(0, packet.sequenceNumber);
        markReleased(slotOf(stream, stream.nextSeq), stream.nextSeq);
        stream.nextSeq++;
        return REORDER_IN_ORDER;
    }
    int64_t seq = extended(stream, packet.sequenceNumber);
    if (seq < stream.nextSeq)
        return dropBehind(stream, packet, seq, arrival);
    stream.badSeq = -1;
    if (seq - stream.nextSeq >= REORDER_SLOTS) {
        copyInto(stream.overflow, packet, seq, arrival);
        stream.overflowHeld = true;
        stream.releaseThrough = seq - REORDER_SLOTS;
        return REORDER_HELD;
    }
    ReorderSlot& slot = slotOf(stream, seq);
    if (slot.held && slot.seq == seq) {
        stream.duplicates++;
        return REORDER_DUPLICATE;
    }
    if (seq == stream.nextSeq) {
        markReleased(slot, seq);
        stream.nextSeq++;
        return REORDER_IN_ORDER;
    }
    holdCopy(stream, slot, packet, seq, arrival);
    return REORDER_HELD;
}

RtpPacket* reorderNext(ReorderStream& stream, int64_t now, int64_t* arrival, int32_t* lost)
{
    // The way of every datagram on a clean network: nothing held.
    if (stream.heldCount == 0 && !stream.overflowHeld && !stream.restartHeld)
        return nullptr;
    for (;;) {
        ReorderSlot& slot = slotOf(stream, stream.nextSeq);
        if (slot.held && slot.seq == stream.nextSeq)
            return release(stream, slot, arrival, lost);
        if (stream.restartHeld) {
            if (stream.heldCount > 0)
                giveUpGap(stream, firstHeld(stream));
            else
                renumber(stream);
            continue;
        }
        if (stream.overflowHeld && stream.nextSeq <= stream.releaseThrough) {
            giveUpGap(stream, stream.heldCount > 0 ? firstHeld(stream) : stream.overflow.seq);
            continue;
        }
        if (stream.overflowHeld) {
            stream.overflowHeld = false;
            holdCopy(stream, slotOf(stream, stream.overflow.seq), stream.overflow.packet, stream.overflow.seq,
                     stream.overflow.arrival);
            continue;
        }
        if (stream.heldCount > 0 && now - stream.gapSince >= player.reorder.holdUsec) {
            giveUpGap(stream, firstHeld(stream));
            continue;
        }
        return nullptr;
    }
}

int64_t reorderDeadline(const ReorderStream& stream)
{
    if (stream.overflowHeld || stream.restartHeld)
        return 1;
    return stream.heldCount > 0 ? stream.gapSince + player.reorder.holdUsec : 0;
}

int64_t reorderWake()
{
    int64_t video = reorderDeadline(player.reorder.video);
    int64_t audio = reorderDeadline(player.reorder.audio);
    if (video == 0 || audio == 0)
        return std::max(video, audio);
    return std::min(video, audio);
}
