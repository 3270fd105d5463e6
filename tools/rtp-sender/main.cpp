// rtp-sender: plays a program stream file to two multicast groups as the
// box's encoder does: the video and the audio elementary streams as RTP
// datagrams (RFC 2250), in real time, looping with continuous timestamps.
// Fault modes for tests: loss, reordering, duplicates, short datagrams,
// silence, timestamps across the 32-bit wrap, a chosen first sequence number,
// a stray timestamp. With --rtcp it sends RTCP sender reports as well. A
// transport-stream file goes in RTP (payload type 33) to the video group,
// once, at the pace of its PCR, with the same faults.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "../shared/SendJitter.h"
#include "../shared/SenderClock.h"
#include "ElementaryStreams.h"
#include "Mpeg.h"
#include "Options.h"
#include "RtpSchedule.h"
#include "SendLog.h"
#include "TransportSchedule.h"

// Sends a file's datagrams in real time over UDP multicast, with faults on request. main loads the
// file and builds a schedule, by way of sendTransportStream when the file is a transport stream;
// run then walks the schedule, waits for each datagram's due time and hands it to emit. emit
// builds the packet from the stream's state, applies the loss, reordering, duplicate and
// short-datagram options, and passes the bytes to transmit. One thread does all this; the signal
// handler shares a single flag with it, which transmit also sets when a send fails.
enum { SHORT_DATAGRAM_BYTES = 10, DATAGRAM_BYTES = RTP_HEADER_BYTES + MPEG_HEADER_BYTES + MAX_PAYLOAD_BYTES };

// Sending state of one RTP stream. seq and produced advance for dropped datagrams too, sent counts
// duplicates and short copies as well, and heldLength is 0 while no datagram is held back for
// reordering.
struct StreamState {
    sockaddr_in target{};
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    uint32_t base = 0;  // added to every timestamp of the stream
    long produced = 0;  // datagrams built, sent or dropped
    long sent = 0;
    uint32_t octets = 0;  // payload bytes sent, for the sender reports
    uint8_t held[DATAGRAM_BYTES];
    size_t heldLength = 0;
};

// volatile sig_atomic_t is a type that a signal handler may write; run and waitUntil poll it.
static volatile sig_atomic_t stopRequested = 0;

static void onStopSignal(int)
{
    stopRequested = 1;
}

struct Sender {
    SenderOptions options;
    int socketFd = -1;
    bool withAudio = false;
    StreamState streams[STREAMS];
    // Seeded from the options in openSender, so that equal options repeat the same losses and
    // restart values. The jitter draws from a generator of its own.
    std::mt19937 random;
    std::uniform_real_distribution<double> uniform{0.0, 1.0};
};

// How far back the stray timestamp of --stray-at lies: 25 s.
const int64_t STRAY_TICKS = 25 * CLOCK_HZ;
// How long a restarting encoder (--restart-at) is silent.
const int64_t RESTART_PAUSE_NS = 1000000000;

// The encoder starts again: each stream on a new SSRC, timestamp base and
// sequence number, as RFC 3550 has a fresh source choose them.
static void restartStreams(Sender& s)
{
    for (StreamState& stream : s.streams) {
        stream.ssrc = static_cast<uint32_t>(s.random());
        stream.base = static_cast<uint32_t>(s.random());
        stream.seq = static_cast<uint16_t>(s.random());
    }
    printf("rtp-sender: restarted: video SSRC %08X, audio SSRC %08X\n", s.streams[VIDEO].ssrc, s.streams[AUDIO].ssrc);
    fflush(stdout);
}

static int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static int64_t ticksToNs(int64_t ticks)
{
    // A 90 kHz tick is 100000 / 9 ns. Multiplying first leaves a single rounding: 3600 ticks give
    // 40000000 ns, which is 40 ms.
    return ticks * 100000 / 9;
}

// Sleeps until due. False when a stop signal came or endNs comes first.
static bool waitUntil(int64_t dueNs, int64_t endNs)
{
    int64_t target = std::min(dueNs, endNs);
    timespec t{static_cast<time_t>(target / 1000000000), static_cast<long>(target % 1000000000)};
    // The deadline is absolute, so a sleep cut short by a signal resumes without drift, and a time
    // already past returns at once. clock_nanosleep returns its error number instead of setting
    // errno.
    while (!stopRequested && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
    return !stopRequested && dueNs < endNs;
}

// Writes the datagram to out, which needs room for DATAGRAM_BYTES, and returns its length. It
// reads stream.seq without advancing it; emit does that. Header fields go out high byte first.
static size_t buildPacket(const ScheduledDatagram& d, const StreamState& stream, uint32_t timestamp, uint8_t* out)
{
    out[0] = 0x80;  // version 2, no padding, extension or CSRC
    int payloadType = d.transport ? PAYLOAD_TYPE_TRANSPORT_STREAM : d.audio ? PAYLOAD_TYPE_AUDIO : PAYLOAD_TYPE_VIDEO;
    out[1] = static_cast<uint8_t>((d.marker ? 0x80 : 0) | payloadType);
    out[2] = static_cast<uint8_t>(stream.seq >> 8);
    out[3] = static_cast<uint8_t>(stream.seq);
    for (int k = 0; k < 4; ++k) {
        out[4 + k] = static_cast<uint8_t>(timestamp >> (24 - 8 * k));
        out[8 + k] = static_cast<uint8_t>(stream.ssrc >> (24 - 8 * k));
    }
    size_t mpegHeader = d.transport ? 0 : MPEG_HEADER_BYTES;
    memcpy(out + RTP_HEADER_BYTES, d.mpegHeader, mpegHeader);
    memcpy(out + RTP_HEADER_BYTES + mpegHeader, d.payload, d.length);
    return RTP_HEADER_BYTES + mpegHeader + d.length;
}

static void transmit(Sender& s, StreamState& stream, const uint8_t* bytes, size_t length)
{
    ssize_t sent = sendto(s.socketFd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&stream.target),
                          sizeof stream.target);
    if (sent < 0) {
        fprintf(stderr, "rtp-sender: sendto: %s\n", strerror(errno));
        // A failed send ends the whole run through the same flag as a stop signal.
        stopRequested = 1;
        return;
    }
    ++stream.sent;
    // A short copy of 10 bytes is less than the 12-byte RTP header; the test keeps the unsigned
    // difference from wrapping.
    if (length > RTP_HEADER_BYTES)
        stream.octets += static_cast<uint32_t>(length - RTP_HEADER_BYTES);
}

enum { SENDER_REPORT_BYTES = 28, RTCP_SENDER_REPORT = 200 };
const int64_t NTP_UNIX_OFFSET = 2208988800LL;  // seconds from 1900 to 1970

static void put32(uint8_t* out, uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<uint8_t>(value >> (24 - 8 * k));
}

// One sender report (RFC 3550) to port + 1 of the stream's group: the wall
// clock now as NTP time and the stream's RTP time of the same instant.
static void sendReport(Sender& s, StreamState& stream, uint32_t rtpTime)
{
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    uint8_t report[SENDER_REPORT_BYTES];
    report[0] = 0x80;
    report[1] = RTCP_SENDER_REPORT;
    report[2] = 0;
    // RTCP gives the length in 32-bit words less one: 28 / 4 - 1 = 6.
    report[3] = SENDER_REPORT_BYTES / 4 - 1;
    put32(report + 4, stream.ssrc);
    put32(report + 8, static_cast<uint32_t>(wall.tv_sec + NTP_UNIX_OFFSET));
    // Nanoseconds as a fraction of 2^32: half a second, 500000000 ns, gives 2^31. The shift needs
    // 64 bits.
    put32(report + 12, static_cast<uint32_t>((static_cast<uint64_t>(wall.tv_nsec) << 32) / 1000000000));
    put32(report + 16, rtpTime);
    put32(report + 20, static_cast<uint32_t>(stream.sent));
    put32(report + 24, stream.octets);
    // A copy, so that the stream keeps its own port for the RTP datagrams.
    sockaddr_in target = stream.target;
    target.sin_port = htons(static_cast<uint16_t>(ntohs(stream.target.sin_port) + 1));
    if (sendto(s.socketFd, report, sizeof report, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
        fprintf(stderr, "rtp-sender: sendto (RTCP): %s\n", strerror(errno));
}

// index counts from 0, so every = 3 picks 2, 5 and 8; zero or less picks none.
static bool everyNth(long every, long index)
{
    return every > 0 && index % every == every - 1;
}

// Decides on one datagram. The first rule that hits wins, so a datagram taken by lossEvery uses up
// no random number. The sequence range is for video, includes both ends, and applies again when
// the 16-bit number comes round.
static bool dropped(Sender& s, bool audio, uint16_t seq, long index)
{
    const SenderOptions& o = s.options;
    if (everyNth(o.lossEvery, index))
        return true;
    if (o.lossRandom > 0 && s.uniform(s.random) < o.lossRandom)
        return true;
    return !audio && o.dropFirst >= 0 && seq >= o.dropFirst && seq <= o.dropLast;
}

// Takes one datagram through the fault options in a fixed order: loss, holding back, sending,
// duplicate, short copy, and last the release of a datagram held earlier.
static void emit(Sender& s, const ScheduledDatagram& d, uint32_t timestamp)
{
    const SenderOptions& o = s.options;
    StreamState& stream = s.streams[d.audio ? AUDIO : VIDEO];
    uint8_t packet[DATAGRAM_BYTES];
    size_t length = buildPacket(d, stream, timestamp, packet);
    // Advanced before the loss check: a dropped datagram uses up its number, so the receiver sees
    // a gap.
    uint16_t seq = stream.seq++;
    long index = stream.produced++;
    if (dropped(s, d.audio, seq, index)) {
        logDatagramLost(d.audio, timestamp);
        return;
    }
    // One slot per stream. Without loss, reorderEvery 5 makes index 4 wait and go out right after
    // index 5. With reorderEvery 1 the taken slot lets index 1 through, giving the order 1, 0, 3,
    // 2.
    if (everyNth(o.reorderEvery, index) && stream.heldLength == 0) {
        memcpy(stream.held, packet, length);
        stream.heldLength = length;
        return;
    }
    transmit(s, stream, packet, length);
    if (everyNth(o.duplicateEvery, index))
        transmit(s, stream, packet, length);
    if (everyNth(o.shortEvery, index))
        transmit(s, stream, packet, SHORT_DATAGRAM_BYTES);
    if (stream.heldLength) {
        transmit(s, stream, stream.held, stream.heldLength);
        stream.heldLength = 0;
    }
}

// Sends what no later datagram has released, at the end of a run and before a restart, since the
// held packet still carries the old SSRC.
static void flushHeld(Sender& s)
{
    for (StreamState& stream : s.streams) {
        if (stream.heldLength)
            transmit(s, stream, stream.held, stream.heldLength);
        stream.heldLength = 0;
    }
}

static void run(Sender& s, const Schedule& schedule)
{
    const SenderOptions& o = s.options;
    // The first datagram gets 50 ms of lead. Limits that are not set become INT64_MAX, so the
    // comparisons below need no special case.
    int64_t startNs = nowNs() + 50000000;
    int64_t endNs = o.duration >= 0 ? startNs + std::llround(o.duration * 1e9) : INT64_MAX;
    int64_t stopNs = o.stopAfter >= 0 ? startNs + std::llround(o.stopAfter * 1e9) : INT64_MAX;
    int64_t audioStopNs = o.audioStop >= 0 ? startNs + std::llround(o.audioStop * 1e9) : INT64_MAX;
    // Moves firstPts onto timestampStart. Sums are 64-bit and cut to 32 bits on sending: with a
    // start of 4294967000, firstPts 9000 and base 0, pts 12600 goes out as 3304 in the first pass.
    int64_t shift = o.timestampStartSet ? static_cast<int64_t>(o.timestampStart) - schedule.firstPts : 0;
    // A start beyond one pass wraps round into it; the first pass then skips the datagrams before
    // that point.
    int64_t skipTicks = std::llround(o.startAt * CLOCK_HZ) % schedule.loopTicks;
    int64_t baseTicks = schedule.datagrams.front().sendTicks + skipTicks;
    int64_t nextReportNs = startNs + 1000000000;
    SendJitter jitter;
    jitter.maxDelay = o.jitterMs * 1000000;
    jitter.gapAt = o.gapAt < 0 ? -1 : std::llround(o.gapAt * 1e9);
    jitter.gapLength = o.gapMs * 1000000;
    jitter.random.seed(o.seed);
    int64_t nextReportsNs = startNs;
    int64_t strayNs = o.strayAt >= 0 ? startNs + std::llround(o.strayAt * 1e9) : INT64_MAX;
    int64_t restartNs = o.restartAt >= 0 ? startNs + std::llround(o.restartAt * 1e9) : INT64_MAX;
    for (int64_t pass = 0; !stopRequested; ++pass) {
        for (const ScheduledDatagram& d : schedule.datagrams) {
            if ((d.audio && !s.withAudio) || (pass == 0 && d.sendTicks < baseTicks))
                continue;
            int64_t streamNs = ticksToNs(d.sendTicks - baseTicks + pass * schedule.loopTicks);
            // jitteredSendTime keeps state between calls and never goes back, so a datagram passes
            // through it once, in sending order. It works in time since startNs, which is added
            // afterwards.
            int64_t due = startNs + jitteredSendTime(jitter, boxTimeOf(streamNs, o.clockPpm));
            if (due >= restartNs) {
                flushHeld(s);
                restartNs = INT64_MAX;
                // Moving startNs delays all that follows, while endNs and stopNs stay, so the
                // pause counts towards the duration. due came from the old startNs and has to be
                // moved separately.
                startNs += RESTART_PAUSE_NS;
                nextReportsNs += RESTART_PAUSE_NS;
                due += RESTART_PAUSE_NS;
                restartStreams(s);
            }
            // This leaves the inner loop only. waitUntil has slept up to the limit or seen the
            // stop flag, so the checks after the loop end the run.
            if (!waitUntil(due, std::min(endNs, stopNs)))
                break;
            if (o.rtcp && due >= nextReportsNs) {
                // The stream's clock at this instant, on each stream's own base.
                int64_t now = baseTicks + senderTimeAt(nowNs() - startNs, o.clockPpm) * 9 / 100000 + shift;
                sendReport(s, s.streams[VIDEO], static_cast<uint32_t>(now + s.streams[VIDEO].base));
                if (s.withAudio)
                    sendReport(s, s.streams[AUDIO],
                               static_cast<uint32_t>(now + s.streams[AUDIO].base + o.audioOffset));
                nextReportsNs += 1000000000;
            }
            // The reports above come before this check, so audio reports go on after the audio
            // itself has fallen silent.
            if (d.audio && due >= audioStopNs)
                continue;
            StreamState& stream = s.streams[d.audio ? AUDIO : VIDEO];
            int64_t timestamp = d.pts + shift + pass * schedule.loopTicks + stream.base + (d.audio ? o.audioOffset : 0);
            // Hits a single video datagram; setting strayNs to INT64_MAX keeps later ones from
            // matching.
            if (!d.audio && due >= strayNs) {
                timestamp -= STRAY_TICKS;
                strayNs = INT64_MAX;
            }
            // Logged ahead of emit, so a picture whose first datagram is then dropped still has
            // its entry.
            if (!d.audio && !d.transport)
                logPictureSent(static_cast<uint32_t>(timestamp), nowNs() / 1000);
            emit(s, d, static_cast<uint32_t>(timestamp));
            if (o.verbose && due >= nextReportNs) {
                printf("rtp-sender: %.0f s: %ld video, %ld audio datagrams sent\n", (due - startNs) / 1e9,
                       s.streams[VIDEO].sent, s.streams[AUDIO].sent);
                fflush(stdout);
                nextReportNs += 1000000000;
            }
        }
        if (o.once || nowNs() >= std::min(endNs, stopNs))
            break;
    }
    flushHeld(s);
    // After stopAfter the process stays alive without sending until endNs, or until a signal when
    // no duration is set.
    if (!o.once && stopNs < endNs && nowNs() >= stopNs) {
        printf("rtp-sender: stopped sending after %.1f s\n", o.stopAfter);
        fflush(stdout);
        waitUntil(INT64_MAX, endNs);
    }
}

static bool loadFile(const char* path, std::vector<uint8_t>* bytes)
{
    // Opened at the end, so that tellg gives the size to allocate.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    bytes->resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size())));
}

static int openSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    // TTL 0 keeps the multicast on this host, and loopback hands it to the receivers here.
    unsigned char ttl = 0;
    unsigned char loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Leaves base alone, so main may draw it beforehand.
static void setTarget(StreamState* stream, const char* group, uint16_t port, uint16_t seqStart, uint32_t ssrc)
{
    stream->target.sin_family = AF_INET;
    stream->target.sin_port = htons(port);
    inet_pton(AF_INET, group, &stream->target.sin_addr);
    stream->seq = seqStart;
    stream->ssrc = ssrc;
}

static void installSignals()
{
    // The handler does no more than set the flag; the signal also interrupts the sleep in
    // waitUntil, which then looks at the flag again.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

static bool openSender(Sender& s)
{
    s.socketFd = openSocket();
    if (s.socketFd < 0) {
        fprintf(stderr, "rtp-sender: socket: %s\n", strerror(errno));
        return false;
    }
    // Must come before main draws the random timestamp bases.
    s.random.seed(s.options.seed);
    return true;
}

// A transport stream goes to the video group alone, once through: its
// clocks are the stream's own, and a second pass would step them back.
static int sendTransportStream(Sender& s, const std::vector<uint8_t>& file)
{
    const SenderOptions& o = s.options;
    Schedule schedule;
    std::string error;
    if (!buildTransportSchedule(file, &schedule, &error)) {
        fprintf(stderr, "rtp-sender: %s: %s\n", o.file, error.c_str());
        return 1;
    }
    // run reads the same options object and so stops after the first pass.
    s.options.once = true;
    if (!openSender(s))
        return 1;
    // The video stream alone is set up: withAudio stays false, and no datagram of this schedule is
    // marked as audio.
    setTarget(&s.streams[VIDEO], o.group[VIDEO], o.port[VIDEO], o.seqStart, 0x5A545331);
    installSignals();
    printf("rtp-sender: a transport stream, %zu datagrams of up to %d packets over %.2f s, to %s:%u\n",
           schedule.datagrams.size(), TS_PACKETS_PER_DATAGRAM, schedule.loopTicks / double(CLOCK_HZ),
           o.group[VIDEO], o.port[VIDEO]);
    fflush(stdout);
    run(s, schedule);
    printf("rtp-sender: sent %ld datagrams\n", s.streams[VIDEO].sent);
    close(s.socketFd);
    return 0;
}

int main(int argc, char** argv)
{
    Sender s;
    int exitCode = 0;
    if (!parseSenderOptions(argc, argv, &s.options, &exitCode))
        return exitCode;
    const SenderOptions& o = s.options;

    std::vector<uint8_t> file;
    if (!loadFile(o.file, &file)) {
        fprintf(stderr, "rtp-sender: cannot read %s: %s\n", o.file, strerror(errno));
        return 1;
    }
    std::string error;
    // Tested before the demuxing below, which expects a program stream.
    if (isTransportStreamFile(file))
        return sendTransportStream(s, file);
    DemuxedStreams streams;
    std::vector<VideoAccessUnit> units;
    std::vector<AudioFrame> frames;
    double frameTicks = 0;
    if (!demuxProgramStream(file, &streams, &error) || !splitVideo(streams.video, &units, &frameTicks, &error)) {
        fprintf(stderr, "rtp-sender: %s: %s\n", o.file, error.c_str());
        return 1;
    }
    splitAudio(streams.audio, &frames);
    // Audio needs both a group and frames; otherwise run skips the audio datagrams of the
    // schedule.
    s.withAudio = o.group[AUDIO] && !frames.empty();
    if (o.group[AUDIO] && frames.empty())
        fprintf(stderr, "rtp-sender: %s has no MPEG audio; sending video only\n", o.file);
    // The datagrams hold bare payload pointers; streams, units and frames stay in scope until run
    // has returned.
    Schedule schedule = buildSchedule(streams, units, frames, frameTicks);

    if (!openSender(s))
        return 1;
    // Separate bases take away the common zero of the two streams' timestamps. The sender reports
    // include the same bases, so a receiver can line the streams up again from them.
    if (o.randomBase) {
        s.streams[VIDEO].base = static_cast<uint32_t>(s.random());
        s.streams[AUDIO].base = static_cast<uint32_t>(s.random());
    }
    setTarget(&s.streams[VIDEO], o.group[VIDEO], o.port[VIDEO], o.seqStart, 0x5A564944);
    if (s.withAudio)
        setTarget(&s.streams[AUDIO], o.group[AUDIO], o.port[AUDIO], o.seqStart, 0x5A415544);
    if (o.sendLog && !openSendLog(o.sendLog)) {
        fprintf(stderr, "rtp-sender: cannot write %s: %s\n", o.sendLog, strerror(errno));
        return 1;
    }
    if (o.lossLog && !openLossLog(o.lossLog)) {
        fprintf(stderr, "rtp-sender: cannot write %s: %s\n", o.lossLog, strerror(errno));
        return 1;
    }
    installSignals();

    printf("rtp-sender: %zu pictures at %.3f fps, %zu audio frames, %.2f s per pass; video to %s:%u",
           units.size(), CLOCK_HZ / frameTicks, frames.size(), schedule.loopTicks / double(CLOCK_HZ), o.group[VIDEO],
           o.port[VIDEO]);
    if (s.withAudio)
        printf(", audio to %s:%u", o.group[AUDIO], o.port[AUDIO]);
    printf("\n");
    fflush(stdout);

    // A stop signal makes run return normally, so the totals are printed and the logs closed in
    // that case too.
    run(s, schedule);
    printf("rtp-sender: sent %ld video and %ld audio datagrams\n", s.streams[VIDEO].sent, s.streams[AUDIO].sent);
    close(s.socketFd);
    closeSendLog();
    return 0;
}
