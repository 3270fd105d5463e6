// RTCP sender reports and the audio's place on the video's timeline, for the
// multicast variant. Input thread.
//
// Each RTP stream may start on a random timestamp base (RFC 3550), so the
// audio clock can lie anywhere against the video's. A sender report gives a
// stream's RTP time at an instant of the sender's wall clock; one of each
// stream maps the audio timestamps onto the video's, and the audio clock is
// moved by what that mapping says. Streams that come on one base need no
// move; without reports the two streams are lined up by arrival.
#include "Rtcp.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>

#include "AudioGate.h"
#include "Demux.h"
#include "Mpeg.h"
#include "libcommon.h"
#include "PlayerState.h"

namespace {

const unsigned char RTCP_VERSION = 2;
const unsigned char PACKET_SENDER_REPORT = 200;
const size_t RTCP_HEADER_BYTES = 4;
const size_t SENDER_REPORT_BYTES = 28;  // header, SSRC, NTP time, RTP time, packet and octet counts
// How long the audio waits for sender reports before it is lined up by
// arrival, and the last part of that wait over which the arrivals count: a
// sender that starts up holds one stream back while the other starts, which
// the first arrivals would take for the stream's own lead.
const int64_t REPORT_WAIT_USEC = 2000000;
const int64_t ARRIVAL_WINDOW_USEC = 1000000;
// Reports of one sender lie seconds apart; an hour or more maps nothing.
const int64_t NTP_SECOND = int64_t(1) << 32;
const int64_t LARGEST_REPORT_DISTANCE = 3600 * NTP_SECOND;
// Moves below a millisecond (report rounding, clock drift) go unmentioned.
const int64_t NOTEWORTHY_MOVE = CLOCK_HZ / 1000;
// Once mapped, a move beyond a tenth of a second is taken only when a newer
// report of the stream whose report was the older of the pair says the same
// within CONFIRM_TOLERANCE: a sender whose wall clock was stepped (a time
// daemon) between its video and its audio report gives one pair that is
// seconds off, and the audio would be left out until the next report. Drift
// moves the mapping by milliseconds.
const int64_t CONFIRM_LIMIT = CLOCK_HZ / 10;
const int64_t CONFIRM_TOLERANCE = CLOCK_HZ / 100;

uint32_t read32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

bool reportsUsable()
{
    return player.rtcp.videoReport.valid && player.rtcp.audioReport.valid &&
           player.rtcp.videoReport.ssrc == player.rtcp.videoSsrc &&
           player.rtcp.audioReport.ssrc == player.rtcp.audioSsrc && player.rtp.lastVideoSeq != -1 &&
           player.rtp.lastAudioSeq != -1;
}

void moveAudioClock(int64_t ticks)
{
    player.demux.audioPTS += ticks;
    if (player.rtcp.audioArrivalLead != INT64_MAX)
        player.rtcp.audioArrivalLead += ticks;
}

SenderReport& reportOf(bool audio)
{
    return audio ? player.rtcp.audioReport : player.rtcp.videoReport;
}

bool moveConfirmed(int64_t move)
{
    RtcpState& rtcp = player.rtcp;
    if (rtcp.audioTimeline != TIMELINE_REPORTS || llabs(move) <= CONFIRM_LIMIT) {
        rtcp.unconfirmedMove = 0;
        return true;
    }
    bool same = rtcp.unconfirmedMove != 0 && llabs(move - rtcp.unconfirmedMove) <= CONFIRM_TOLERANCE;
    if (same && reportOf(rtcp.unconfirmedOlderAudio).ntpTime != rtcp.unconfirmedOlderNtp) {
        rtcp.unconfirmedMove = 0;
        return true;
    }
    if (same)
        return false;
    if (player.config.verbose)
        printf("RTCP sender reports would move the audio clock by %.1f ms: waiting for the next %s report\n",
               double(move) * 1000 / CLOCK_HZ, rtcp.latestReportAudio ? "video" : "audio");
    rtcp.unconfirmedMove = move;
    rtcp.unconfirmedOlderAudio = !rtcp.latestReportAudio;
    rtcp.unconfirmedOlderNtp = reportOf(!rtcp.latestReportAudio).ntpTime;
    return false;
}

void mapByReports()
{
    int64_t ntpDistance = int64_t(player.rtcp.audioReport.ntpTime - player.rtcp.videoReport.ntpTime);
    // Unsigned: reports 2^63 apart have a distance no int64_t holds.
    uint64_t apart = ntpDistance < 0 ? 0 - uint64_t(ntpDistance) : uint64_t(ntpDistance);
    if (apart >= uint64_t(LARGEST_REPORT_DISTANCE))
        return;
    // The video's RTP time at the instant of the audio report, less the audio's.
    uint32_t videoThen = player.rtcp.videoReport.rtpTime + uint32_t(int32_t(ntpDistance * CLOCK_HZ / NTP_SECOND));
    uint32_t audioToVideo = videoThen - player.rtcp.audioReport.rtpTime;
    uint32_t audioOnVideo = uint32_t(player.demux.lastRawAudioPTS) + audioToVideo;
    int64_t target = player.demux.videoPTS + int32_t(audioOnVideo - uint32_t(player.demux.lastRawVideoPTS));
    int64_t move = target - player.demux.audioPTS;
    if (!moveConfirmed(move))
        return;
    moveAudioClock(move);
    if (player.rtcp.audioTimeline != TIMELINE_REPORTS)
        logTo(stdout, LOG_INFO,
              "RTCP sender reports map the audio onto the video's timeline (audio clock moved by %.3f s)",
              double(move) / CLOCK_HZ);
    else if (player.config.verbose && llabs(move) >= NOTEWORTHY_MOVE)
        printf("RTCP sender reports move the audio clock by %.1f ms\n", double(move) * 1000 / CLOCK_HZ);
    player.rtcp.audioTimeline = TIMELINE_REPORTS;
}

void alignByArrival()
{
    if (player.rtcp.videoArrivalLead == INT64_MAX || player.rtcp.audioArrivalLead == INT64_MAX)
        return;
    int64_t move = player.rtcp.videoArrivalLead - player.rtcp.audioArrivalLead;
    moveAudioClock(move);
    logTo(stdout, LOG_INFO, "No RTCP sender report within %d s: audio lined up with the video by arrival (audio clock "
          "moved by %.3f s)", int(REPORT_WAIT_USEC / 1000000), double(move) / CLOCK_HZ);
    player.rtcp.audioTimeline = TIMELINE_ARRIVAL;
}

}  // namespace

RtcpOutcome parseRtcp(const unsigned char* bytes, size_t length, uint32_t ssrc, bool anySender, SenderReport* report)
{
    if (length < RTCP_HEADER_BYTES)
        return RTCP_MALFORMED;
    RtcpOutcome outcome = RTCP_NO_REPORT;
    size_t pos = 0;
    while (pos < length) {
        const unsigned char* packet = bytes + pos;
        if (length - pos < RTCP_HEADER_BYTES || packet[0] >> 6 != RTCP_VERSION)
            return RTCP_MALFORMED;
        size_t packetBytes = ((size_t(packet[2]) << 8 | packet[3]) + 1) * 4;
        if (packetBytes > length - pos)
            return RTCP_MALFORMED;
        if (packet[1] == PACKET_SENDER_REPORT) {
            if (packetBytes < SENDER_REPORT_BYTES)
                return RTCP_MALFORMED;
            uint32_t sender = read32(packet + 4);
            if (outcome == RTCP_NO_REPORT && (anySender || sender == ssrc)) {
                *report = {true, sender, uint64_t(read32(packet + 8)) << 32 | read32(packet + 12), read32(packet + 16)};
                outcome = RTCP_SENDER_REPORT;
            }
        }
        pos += packetBytes;
    }
    return outcome;
}

void takeRtcp(bool audio, size_t length)
{
    bool senderKnown = (audio ? player.rtp.lastAudioSeq : player.rtp.lastVideoSeq) != -1;
    SenderReport report{};
    RtcpOutcome outcome = parseRtcp(player.rtcp.datagram, length, audio ? player.rtcp.audioSsrc : player.rtcp.videoSsrc,
                                    !senderKnown, &report);
    if (outcome == RTCP_MALFORMED) {
        logTo(stderr, LOG_DEBUG, "Dropped malformed RTCP datagram of %d bytes (%s).", int(length),
              audio ? "audio" : "video");
        return;
    }
    if (outcome != RTCP_SENDER_REPORT)
        return;
    reportOf(audio) = report;
    player.rtcp.latestReportAudio = audio;
    player.rtcp.reportsChanged = true;
}

void noteRtpArrival(bool audio, uint32_t ssrc, uint32_t timestamp, int64_t now)
{
    (audio ? player.rtcp.audioSsrc : player.rtcp.videoSsrc) = ssrc;
    if (player.rtcp.audioTimeline != TIMELINE_UNDECIDED || player.rtcp.timelineDeadline == 0 ||
        now < player.rtcp.timelineDeadline - ARRIVAL_WINDOW_USEC)
        return;
    int64_t step = int32_t(timestamp - uint32_t(audio ? player.demux.lastRawAudioPTS : player.demux.lastRawVideoPTS));
    if (llabs(step) > TIMESTAMP_STRAY_LIMIT)
        return;
    // In whole seconds and the rest: microseconds times 90 kHz leave int64_t
    // after three years of the monotonic clock.
    int64_t nowTicks = now / 1000000 * CLOCK_HZ + now % 1000000 * CLOCK_HZ / 1000000;
    int64_t lead = (audio ? player.demux.audioPTS : player.demux.videoPTS) + step - nowTicks;
    int64_t& least = audio ? player.rtcp.audioArrivalLead : player.rtcp.videoArrivalLead;
    if (lead < least)
        least = lead;
}

void updateAudioTimeline(int64_t now)
{
    if (player.rtp.audioSocket < 0 || player.demux.firstAudioPTS || player.demux.firstVideoPTS)
        return;
    if (player.rtcp.reportsChanged && reportsUsable()) {
        player.rtcp.reportsChanged = false;
        mapByReports();
        return;
    }
    if (player.rtcp.audioTimeline != TIMELINE_UNDECIDED)
        return;
    if (player.rtcp.timelineDeadline == 0) {
        if (audioClockNearVideo()) {
            player.rtcp.audioTimeline = TIMELINE_SHARED;
            return;
        }
        player.rtcp.timelineDeadline = now + REPORT_WAIT_USEC;
        if (player.config.verbose)
            printf("Audio clock %.1f s from the video's: waiting for RTCP sender reports\n",
                   double(player.demux.audioPTS - player.demux.videoPTS) / CLOCK_HZ);
        return;
    }
    if (now >= player.rtcp.timelineDeadline)
        alignByArrival();
}

bool audioTimelinePending()
{
    return player.rtcp.audioTimeline == TIMELINE_UNDECIDED && player.rtp.audioSocket >= 0 &&
           !player.demux.firstAudioPTS && !player.demux.firstVideoPTS;
}
