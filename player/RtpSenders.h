// The one sender each multicast stream takes; input thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "MulticastGroups.h"

enum { OTHER_SENDERS_REMEMBERED = 8 };

// An RTP sender as the player tells it apart: its SSRC and its source address.
struct SenderId {
    uint32_t ssrc;
    uint32_t address;  // network byte order
    uint16_t port;     // network byte order
};

// The sender holding one stream's place, and the others seen on its group.
struct StreamSender {
    bool held = false;
    SenderId holder{};
    int64_t lastArrival = 0;  // µs: the holder's latest datagram
    SenderId others[OTHER_SENDERS_REMEMBERED] = {};
    int32_t othersSeen = 0;
    uint32_t dropped = 0;  // RTP and RTCP datagrams of other senders
};

// Both streams' senders; input thread only. The statistics read the counts.
struct SenderState {
    StreamSender video;
    StreamSender audio;
};

enum SenderVerdict {
    SENDER_HOLDER = 0,   // the stream's own sender (or the first, which takes the place)
    SENDER_OTHER = 1,    // another sender or no RTP: dropped
    SENDER_CHANGED = 2,  // the holder fell silent while another sends: the encoder restarted
};

// The holder silent this long while another sender sends: the encoder
// restarted (a new SSRC and timestamp base), and the run ends.
const int64_t SENDER_SILENT_USEC = 1000000;

// Checks a decoded RTP datagram from `source` that arrived at `arrival` (µs).
SenderVerdict checkRtpSender(bool audio, const RtpPacket& packet, const sockaddr_in& source, int64_t arrival);
// Whether an RTCP datagram from `source` comes from the stream's sender (or
// no sender holds the place yet); others are counted and dropped.
bool rtcpFromSender(bool audio, const sockaddr_in& source, const unsigned char* datagram, size_t length);
