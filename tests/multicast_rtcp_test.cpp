// The RTCP reader: which datagrams give a sender report, which are passed
// over, which are dropped as malformed; and the audio clock that sender
// reports move onto the video's timeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "PlayerState.h"
#include "Rtcp.h"

namespace {

using Bytes = std::vector<unsigned char>;

const uint32_t VIDEO_SSRC = 0x11223344;
const uint32_t OTHER_SSRC = 0x55667788;

void put32(Bytes& b, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b.push_back(static_cast<unsigned char>(v >> (24 - 8 * k)));
}

// One RTCP packet: version 2, type, length from the body.
Bytes packet(unsigned char type, const Bytes& body, unsigned char count = 0)
{
    Bytes b = {static_cast<unsigned char>(0x80 | count), type, 0, static_cast<unsigned char>(body.size() / 4)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes senderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtp)
{
    Bytes body;
    put32(body, ssrc);
    put32(body, uint32_t(ntp >> 32));
    put32(body, uint32_t(ntp));
    put32(body, rtp);
    put32(body, 100);   // packets
    put32(body, 1000);  // octets
    return packet(200, body);
}

Bytes receiverReport(uint32_t ssrc)
{
    Bytes body;
    put32(body, ssrc);
    return packet(201, body);
}

Bytes sdes(uint32_t ssrc)
{
    Bytes body;
    put32(body, ssrc);
    body.insert(body.end(), {1, 3, 'c', 'a', 'm', 0, 0, 0});  // CNAME "cam", end, padding
    return packet(202, body, 1);
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes cut(Bytes b, size_t length)
{
    b.resize(length);
    return b;
}

struct RtcpCase {
    const char* name;
    Bytes datagram;
    bool anySender;
    RtcpOutcome outcome;
};

TEST(RtcpTest, ParserTable)
{
    const uint64_t NTP = 0xE1234567'80000000ull;
    Bytes ours = senderReport(VIDEO_SSRC, NTP, 123456789);
    Bytes badVersion = ours;
    badVersion[0] = 0x40;
    Bytes longerThanSent = ours;
    longerThanSent[3] = 7;
    Bytes shortReport = packet(200, Bytes(8, 0));
    const RtcpCase cases[] = {
        {"sender report alone", ours, false, RTCP_SENDER_REPORT},
        {"compound: sender report, SDES", ours + sdes(VIDEO_SSRC), false, RTCP_SENDER_REPORT},
        {"compound: another sender's report first", senderReport(OTHER_SSRC, 1, 2) + ours + sdes(VIDEO_SSRC), false,
         RTCP_SENDER_REPORT},
        {"receiver report and SDES", receiverReport(VIDEO_SSRC) + sdes(VIDEO_SSRC), false, RTCP_NO_REPORT},
        {"another sender's report", senderReport(OTHER_SSRC, NTP, 1), false, RTCP_NO_REPORT},
        {"any sender's report while the stream's is unknown", senderReport(OTHER_SSRC, NTP, 123456789), true,
         RTCP_SENDER_REPORT},
        {"empty", {}, false, RTCP_MALFORMED},
        {"three bytes", cut(ours, 3), false, RTCP_MALFORMED},
        {"report cut short", cut(ours, 20), false, RTCP_MALFORMED},
        {"compound cut inside its second packet", cut(ours + sdes(VIDEO_SSRC), 30), false, RTCP_MALFORMED},
        {"length beyond the datagram", longerThanSent, false, RTCP_MALFORMED},
        {"sender report without its sender info", shortReport, false, RTCP_MALFORMED},
        {"version 1", badVersion, false, RTCP_MALFORMED},
    };
    for (const RtcpCase& c : cases) {
        SenderReport report{};
        RtcpOutcome outcome = parseRtcp(c.datagram.data(), c.datagram.size(), VIDEO_SSRC, c.anySender, &report);
        EXPECT_EQ(outcome, c.outcome) << c.name;
        if (outcome != RTCP_SENDER_REPORT)
            continue;
        EXPECT_TRUE(report.valid) << c.name;
        EXPECT_EQ(report.ntpTime, NTP) << c.name;
        EXPECT_EQ(report.rtpTime, 123456789u) << c.name;
        EXPECT_EQ(report.ssrc, c.anySender ? OTHER_SSRC : VIDEO_SSRC) << c.name;
    }
}

void receiveRtcp(bool audio, const Bytes& datagram)
{
    std::copy(datagram.begin(), datagram.end(), player.rtcp.datagram);
    takeRtcp(audio, datagram.size());
}

// Running clocks on unrelated bases; the reports of one sender say that the
// audio's RTP time 1000 stands for the video's 4294967000 plus 0.25 s (the
// audio report came a quarter second after the video's): across the 32-bit
// wrap.
TEST(RtcpTest, SenderReportsMoveTheAudioClockOntoTheVideos)
{
    resetPlayerState();
    player.rtp.audioSocket = 99;  // joined; the socket itself is not touched
    player.demux.firstVideoPTS = player.demux.firstAudioPTS = false;
    player.demux.videoPTS = player.demux.lastRawVideoPTS = 4294967000;
    player.demux.audioPTS = player.demux.lastRawAudioPTS = 1000 + 9000;  // 0.1 s after the audio report
    player.rtcp.videoSsrc = VIDEO_SSRC;
    player.rtcp.audioSsrc = OTHER_SSRC;
    player.rtp.lastVideoSeq = player.rtp.lastAudioSeq = 1;
    const uint64_t NTP = 0xE0000000'00000000ull;
    CapturedOutput capture;
    receiveRtcp(false, senderReport(VIDEO_SSRC, NTP, 4294967000u) + sdes(VIDEO_SSRC));
    receiveRtcp(true, senderReport(VIDEO_SSRC, NTP, 5));  // the video's sender on the audio group: not the audio's
    updateAudioTimeline(0);
    EXPECT_EQ(player.demux.audioPTS, 1000 + 9000) << "no audio report yet";
    receiveRtcp(true, senderReport(OTHER_SSRC, NTP + (1ull << 30), 1000));
    receiveRtcp(true, {0x80, 200, 0});  // malformed: dropped with one line
    updateAudioTimeline(0);
    std::string out = capture.finish();
    EXPECT_EQ(player.demux.audioPTS, 4294967000 + 22500 + 9000);
    EXPECT_EQ(player.rtcp.audioTimeline, TIMELINE_REPORTS);
    EXPECT_NE(out.find("RTCP sender reports map the audio onto the video's timeline"), std::string::npos) << out;
    EXPECT_FALSE(audioTimelinePending());
}

// Once mapped, reports that move the audio clock by seconds are taken only
// when a newer report of the stream whose report was the older says the
// same: a sender whose wall clock
// was stepped between its video and its audio report gives one pair 40 s off
// (seen with GStreamer's rtpbin on a busy machine), and the audio would be
// left out until the next report. Small moves (drift) are taken at once.
TEST(RtcpTest, ALargeMoveWaitsForTheNextReportsToConfirmIt)
{
    const uint64_t NTP = 0xE0000000'00000000ull;
    const uint64_t SECOND = uint64_t(1) << 32;
    const int64_t VIDEO = 500000000, AUDIO = 7000;
    struct Report {
        bool audio;
        uint64_t ntp;  // after NTP, in NTP units
        uint32_t rtp;
        int64_t audioClock;  // the audio clock after it
    };
    struct Case {
        const char* name;
        std::vector<Report> later;  // after the first pair mapped the audio onto VIDEO
    } cases[] = {
        {"a drift of 2 ms", {{true, 5 * SECOND, AUDIO + 5 * 90000 + 180, VIDEO - 180}}},
        // The sender's wall clock stepped 40 s at 3 s: the video report of 0 s
        // and the audio report of 4 s are a pair 40 s off.
        {"a wall clock stepped between the reports",
         {{true, 44 * SECOND, AUDIO + 4 * 90000, VIDEO}, {false, 45 * SECOND, uint32_t(VIDEO) + 5 * 90000, VIDEO}}},
        {"two audio reports after the step, the video's before it",
         {{true, 44 * SECOND, AUDIO + 4 * 90000, VIDEO}, {true, 49 * SECOND, AUDIO + 9 * 90000, VIDEO}}},
        // The audio's RTP base moved back 40 s; the next video report agrees.
        {"a new mapping told by both streams",
         {{true, 5 * SECOND, uint32_t(AUDIO + 5 * 90000 - 40 * 90000), VIDEO},
          {false, 10 * SECOND, uint32_t(VIDEO) + 10 * 90000, VIDEO + 40 * 90000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetPlayerState();
        player.config.verbose = true;
        player.rtp.audioSocket = 99;
        player.demux.firstVideoPTS = player.demux.firstAudioPTS = false;
        player.demux.videoPTS = player.demux.lastRawVideoPTS = VIDEO;
        player.demux.audioPTS = player.demux.lastRawAudioPTS = AUDIO;
        player.rtcp.videoSsrc = VIDEO_SSRC;
        player.rtcp.audioSsrc = OTHER_SSRC;
        player.rtp.lastVideoSeq = player.rtp.lastAudioSeq = 1;
        CapturedOutput capture;
        receiveRtcp(false, senderReport(VIDEO_SSRC, NTP, uint32_t(VIDEO)));
        receiveRtcp(true, senderReport(OTHER_SSRC, NTP, AUDIO));
        updateAudioTimeline(0);
        ASSERT_EQ(player.demux.audioPTS, VIDEO);
        std::vector<int64_t> clocks, expected;
        for (const Report& r : c.later) {
            receiveRtcp(r.audio, senderReport(r.audio ? OTHER_SSRC : VIDEO_SSRC, NTP + r.ntp, r.rtp));
            updateAudioTimeline(0);
            clocks.push_back(player.demux.audioPTS);
            expected.push_back(r.audioClock);
        }
        std::string out = capture.finish();
        EXPECT_EQ(clocks, expected) << out;
    }
}

// Reports an hour or more apart map nothing; reports 2^63 NTP units apart,
// whose distance is beyond int64_t, are as far apart as that.
TEST(RtcpTest, ReportsMapOnlyWithinAnHourOfEachOther)
{
    const int64_t HOUR = int64_t(3600) << 32;
    const uint64_t NTP = uint64_t(1) << 62;
    const int64_t VIDEO = 500000000;
    struct Case {
        const char* name;
        uint64_t audioNtp;
        bool mapped;
        int64_t moveTo;  // the audio clock, when mapped
    } cases[] = {
        {"just under an hour later", NTP + uint64_t(HOUR - 1), true, VIDEO + 323999999},
        {"just under an hour earlier", NTP - uint64_t(HOUR - 1), true, VIDEO - 323999999},
        {"an hour later", NTP + uint64_t(HOUR), false, 0},
        {"an hour earlier", NTP - uint64_t(HOUR), false, 0},
        {"2^63 apart", NTP + (uint64_t(1) << 63), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetPlayerState();
        player.rtp.audioSocket = 99;
        player.demux.firstVideoPTS = player.demux.firstAudioPTS = false;
        player.demux.videoPTS = player.demux.lastRawVideoPTS = VIDEO;
        player.demux.audioPTS = player.demux.lastRawAudioPTS = 7000;
        player.rtcp.videoSsrc = VIDEO_SSRC;
        player.rtcp.audioSsrc = OTHER_SSRC;
        player.rtp.lastVideoSeq = player.rtp.lastAudioSeq = 1;
        CapturedOutput capture;
        receiveRtcp(false, senderReport(VIDEO_SSRC, NTP, uint32_t(VIDEO)));
        receiveRtcp(true, senderReport(OTHER_SSRC, c.audioNtp, 7000));
        updateAudioTimeline(0);
        capture.finish();
        EXPECT_EQ(player.demux.audioPTS, c.mapped ? c.moveTo : 7000);
        EXPECT_EQ(player.rtcp.audioTimeline, c.mapped ? TIMELINE_REPORTS : TIMELINE_UNDECIDED);
    }
}

// Without reports the audio is lined up by arrival: the least lead of each
// stream's timestamps over the monotonic clock. On a box up for years that
// clock's microseconds times 90 kHz leave int64_t; the leads stay exact.
TEST(RtcpTest, ArrivalAlignmentHoldsOnABoxUpForYears)
{
    const int64_t YEARS_USEC = int64_t(20) * 365 * 24 * 3600 * 1000000;  // 6.3e14: beyond 2^63 / 90000
    for (int64_t now : {int64_t(5000000), YEARS_USEC}) {
        resetPlayerState();
        player.rtp.audioSocket = 99;  // joined; the socket itself is not touched
        player.demux.firstVideoPTS = player.demux.firstAudioPTS = false;
        player.demux.videoPTS = player.demux.lastRawVideoPTS = 900000;
        player.demux.audioPTS = player.demux.lastRawAudioPTS = 900000 + 3600 * 90000;  // another base
        CapturedOutput capture;
        updateAudioTimeline(now);  // starts the wait for reports
        int64_t late = now + 1500000;
        noteRtpArrival(false, VIDEO_SSRC, 900000 + 9000, late);
        noteRtpArrival(true, OTHER_SSRC, 900000 + 3600 * 90000 + 9000, late);
        updateAudioTimeline(now + 2500000);
        std::string out = capture.finish();
        EXPECT_EQ(player.rtcp.audioTimeline, TIMELINE_ARRIVAL) << out;
        EXPECT_EQ(player.demux.audioPTS, 900000) << out;
    }
}

}  // namespace
