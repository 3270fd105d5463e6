// RTCP sender reports and the audio's place on the video's timeline
// (multicast variant); input thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum { RTCP_DATAGRAM_BYTES = 1500 };

// An RTCP sender report: the sender's wall clock (NTP, 32.32 fixed point) and
// its RTP timestamp at the same instant.
struct SenderReport {
    bool valid;
    uint32_t ssrc;
    uint64_t ntpTime;
    uint32_t rtpTime;
};

// Where the audio timestamps stand against the video's (multicast).
enum AudioTimeline {
    TIMELINE_UNDECIDED = 0,  // clocks far apart, no sender report yet: the audio waits
    TIMELINE_SHARED = 1,     // the two streams came on one base
    TIMELINE_REPORTS = 2,    // mapped by the sender reports
    TIMELINE_ARRIVAL = 3,    // no reports: lined up by arrival
};

// The sender reports and the audio's timeline (multicast); input thread only.
struct RtcpState {
    unsigned char datagram[RTCP_DATAGRAM_BYTES];
    // Sender of each stream's latest datagram and the latest sender reports.
    uint32_t videoSsrc = 0;
    uint32_t audioSsrc = 0;
    SenderReport videoReport{};
    SenderReport audioReport{};
    bool reportsChanged = false;
    AudioTimeline audioTimeline = TIMELINE_UNDECIDED;
    int64_t timelineDeadline = 0;  // µs: without reports by then, alignment by arrival
    // Least of clock minus arrival (90 kHz) per stream: the timestamp each
    // stream gives the moment it arrives.
    int64_t videoArrivalLead = INT64_MAX;
    int64_t audioArrivalLead = INT64_MAX;
    bool latestReportAudio = false;  // which stream's report came last
    // A large move of a mapped audio clock (90 kHz; 0: none), waiting for a
    // newer report of the stream whose report was the older of the two.
    int64_t unconfirmedMove = 0;
    bool unconfirmedOlderAudio = false;
    uint64_t unconfirmedOlderNtp = 0;
};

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
