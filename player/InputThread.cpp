// The input thread: receives chunks from the encoder and runs the analysis,
// prebuffering and playing steps on each.
#include "InputThread.h"

#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "AudioGate.h"
#include "Demux.h"
#include "ExitCode.h"
#include "HttpConnection.h"
#include "JitterMeter.h"
#include "LatencyController.h"
#include "Lifecycle.h"
#include "MulticastReceive.h"
#include "PhaseSwitch.h"
#include "PlayerState.h"
#include "Prebuffering.h"
#include "Statistics.h"
#include "TsDemux.h"
#include "libcommon.h"

namespace {

// Messages carry the thread body's name, also when a helper reports them.
const char INPUT_ENTRY[] = "inputThreadRunnable";

// A body of type video/mpeg is a transport stream when its first bytes say so.
int unicastInputKind(uint32_t length)
{
    // Only the first chunk is tested, and its answer holds for the whole body. The test can set
    // transportStream but not clear it, so a value that was already true stays.
    if (!player.http.bodyKindKnown) {
        player.http.bodyKindKnown = true;
        if (startsTransportStream(player.http.inputBuffer, length))
            player.http.transportStream = true;
        if (player.http.transportStream)
            puts("The body is an MPEG-2 transport stream");
    }
    return player.http.transportStream ? INPUT_TRANSPORT_STREAM : INPUT_PROGRAM_STREAM;
}

// Fills length and kind only when it returns RECEIVE_CHUNK; on RECEIVE_FAILED the thread's result
// has been set for the loop to return.
ReceiveOutcome receiveUnicastChunk(InputThreadLocals& locals, uint32_t* length, int* kind)
{
    ssize_t got = readStreamBody(player.http.socket, player.http.inputBuffer, INPUT_BUFFER_BYTES);
    // A read of zero bytes is the end of the body. What was received is played out here, before
    // the caller stops the player and releases the rings.
    if (got == 0) {
        PLAYER_ERR_SPLIT(LOG_DEBUG, INPUT_ENTRY, logText("EOF.\n"), logText("EOF received, shutting down."));
        playOutReceived();
        locals.threadResult = failedThread(EXIT_STREAM_ENDED);
        return RECEIVE_FAILED;
    }
    if (got < 0) {
        // Copied at once, since the calls that follow may overwrite errno.
        int error = errno;
        if (error == EINTR)
            return RECEIVE_AGAIN;
        // With batched receiving a timeout is no error until the body has been silent for
        // BODY_SILENCE_USEC, counted from the last chunk that brought bytes. Without it the first
        // EAGAIN ends the thread.
        if (error == EAGAIN && player.http.receiveBatched &&
            gettimeusec() - locals.lastVideoArrival < BODY_SILENCE_USEC)
            return RECEIVE_AGAIN;
        PLAYER_ERR_SPLIT(LOG_INFO, INPUT_ENTRY, logText("Read error %d '%s'.\n", error, strerror(error)),
                         logText("Read error (%d %s)", error, strerror(error)));
        locals.threadResult = failedThread(error == EAGAIN ? EXIT_BODY_SILENT : EXIT_STREAM_ENDED);
        return RECEIVE_FAILED;
    }
    locals.lastVideoArrival = gettimeusec();
    *length = uint32_t(got);
    *kind = unicastInputKind(*length);
    return RECEIVE_CHUNK;
}

bool prebufferStep(InputThreadLocals& locals)
{
    // The latency is sampled once for each chunk that changes the picture count, and on every
    // chunk while the count is still 0. If 7 was seen last, a chunk that leaves it at 7 adds no
    // sample.
    if (player.shared.pictureCount != player.stats.lastSeenPictureCount || player.shared.pictureCount == 0) {
        if (!updateLatency())
            return false;
    }
    PrebufferOutcome outcome = prebufferOutcome();
    if (outcome == PREBUFFER_FAILED)
        return false;
    // The switch reports no failure here: it sets threadResult and stops the player, and the loop
    // head then returns that result.
    if (outcome == PREBUFFER_DONE)
        switchToPlaying(locals);
    player.stats.lastSeenPictureCount = player.shared.pictureCount;
    return true;
}

// The audio gate is updated on every chunk, latency and statistics only when the picture count has
// changed.
bool playingStep()
{
    updateAudioGate();
    if (player.shared.pictureCount != player.stats.lastSeenPictureCount) {
        if (!updateLatency())
            return false;
        statisticsStep();
    }
    player.stats.lastSeenPictureCount = player.shared.pictureCount;
    return true;
}

bool demuxChunk(InputThreadLocals& locals, uint32_t length, int kind, RtpPacket* packet)
{
    // Taken before demuxing, which may change the phase: the playing step runs only for a chunk
    // that began in that phase.
    PlayerPhase phase = player.shared.phase;
    if (!demuxInput(player.http.inputBuffer, length, kind, packet))
        return false;
    if (phase == PHASE_PLAYING)
        return playingStep();
    // An analysis that ended in this chunk goes on to prebuffering at once:
    // the stream since its sync point is buffered already.
    if (player.shared.phase == PHASE_PREBUFFERING)
        return prebufferStep(locals);
    return true;
}

bool takeChunk(InputThreadLocals& locals, uint32_t length, int kind, RtpPacket* packet, int64_t arrival)
{
    // The order matters: the arrival time is stored before the demuxer runs, and the jitter is
    // measured after it, because the demuxer notes the clock reference that the arrival is
    // compared with. The latency update inside demuxChunk therefore still sees the jitter as of
    // the previous chunk.
    addReceivedBytes(length);
    player.demux.chunkArrival = arrival;
    bool ok = demuxChunk(locals, length, kind, packet);
    measureArrivalJitter(arrival);
    return ok;
}

void handOverRings()
{
    player.shared.videoBuffer->handOver();
    player.shared.audioBuffer->handOver();
}

// In multicast mode length and kind stay untouched; processDatagrams gets both from the datagrams
// themselves.
ReceiveOutcome receiveChunks(InputThreadLocals& locals, uint32_t* length, int* kind)
{
    if (!player.config.multicastMode)
        return receiveUnicastChunk(locals, length, kind);
    if (player.shared.phase == PHASE_PLAYING)
        return receiveMulticastBatch(locals);
    return receiveMulticastChunk(locals);
}

}  // namespace

// Runs until no datagram is ready, one fails or the player stops. With none ready it still
// succeeds.
bool processDatagrams(InputThreadLocals& locals)
{
    bool ok = true;
    int kind = INPUT_RTP_VIDEO;
    int64_t arrival = 0;
    int32_t lost = 0;
    while (ok && isRunning()) {
        RtpPacket* packet = nextDatagram(&kind, &arrival, &lost);
        if (!packet)
            break;
        // Set before the datagram is demultiplexed, so that the loss count belongs to the packet
        // being handled.
        player.demux.datagramsLost = lost;
        ok = takeChunk(locals, packet->payloadLength, kind, packet, arrival);
    }
    // Also reached after a failure, so the data written before it is handed over too.
    handOverRings();
    return ok;
}

// The feeders wake at most once per chunk: what the chunk gave them is handed
// over when it is through.
bool processChunk(InputThreadLocals& locals, uint32_t length, int kind, int64_t arrival)
{
    bool ok = takeChunk(locals, length, kind, &player.rtp.packet, arrival);
    handOverRings();
    return ok;
}

void* inputThreadRunnable(void*)
{
    blockWorkerSignals();
    logTo(stdout, LOG_DEBUG, "Input thread PID is %d (ThreadID %d)", getpid(), currentThreadId());
    InputThreadLocals locals;
    // Starting from now rather than 0 gives the first chunk the full silence allowance; from 0,
    // the first timeout would already look like a long silence.
    locals.lastAudioArrival = gettimeusec();
    locals.lastVideoArrival = gettimeusec();
    for (;;) {
        // A failed receive also leaves through here, as it clears the running flag and returns to
        // the loop head. A stop from elsewhere returns 0 unless a result was set.
        if (!isRunning()) {
            if (player.config.multicastMode) {
                fputs("Datagrams at the end:", stdout);
                printDatagramFigures();
            }
            puts("\n");
            return reinterpret_cast<void*>(intptr_t(locals.threadResult));
        }
        uint32_t length = 0;
        int kind = INPUT_PROGRAM_STREAM;
        ReceiveOutcome outcome = receiveChunks(locals, &length, &kind);
        if (outcome == RECEIVE_FAILED) {
            // The feeders asleep on their rings see the stop at once, not after their wait slice.
            setRunning(0);
            player.shared.videoBuffer->releaseLocks();
            player.shared.audioBuffer->releaseLocks();
        }
        if (outcome != RECEIVE_CHUNK)
            continue;
        // A unicast chunk is stamped right after its read, so demuxing time does not count as
        // jitter; datagrams bring their own arrival times.
        bool ok = player.config.multicastMode ? processDatagrams(locals)
                                              : processChunk(locals, length, kind, jitterClockNow());
        if (!ok) {
            locals.threadResult = failedThread(player.ts.noMpegVideo ? EXIT_NO_MPEG_VIDEO : EXIT_STREAM_ERROR);
            setRunning(0);
            puts("\n");
            return reinterpret_cast<void*>(intptr_t(locals.threadResult));
        }
    }
}
