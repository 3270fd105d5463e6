// RTCP sender reports and the audio's place on the video's timeline
// (multicast variant); input thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PlayerState.h"

enum RtcpOutcome {
    RTCP_SENDER_REPORT = 0,  // *report holds the sender report of the wanted sender
    RTCP_NO_REPORT = 1,      // well formed, but no sender report of that sender
    RTCP_MALFORMED = 2,
};

// Reads a (compound) RTCP datagram of length bytes for the sender report of
// ssrc, or of any sender when anySender is set.
RtcpOutcome parseRtcp(const unsigned char* bytes, size_t length, uint32_t ssrc, bool anySender, SenderReport* report);

// Takes one RTCP datagram received on the video or audio group.
void takeRtcp(bool audio, size_t length);

// Notes the sender and arrival of the RTP datagram just received, once its
// stream's clock has started.
void noteRtpArrival(bool audio, uint32_t ssrc, uint32_t timestamp, int64_t now);

// Moves the audio clock onto the video's timeline when sender reports came or
// the wait for them ran out. Run before each datagram is taken.
void updateAudioTimeline(int64_t now);

// The audio waits for its place on the video's timeline: neither played nor
// given up yet.
bool audioTimelinePending();
