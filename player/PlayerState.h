// The player's process-wide state: one record, one instance, set up before
// main runs and kept until the process exits. Each piece keeps its part of
// the record in a sub-record declared in its own header, with the thread
// that writes it and the pieces that read it; the facts several threads use
// sit in `shared` below.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "AudioParser.h"
#include "CircularBuffer.h"
#include "CommandLine.h"
#include "DecoderInit.h"
#include "Demux.h"
#include "Feeders.h"
#include "HttpConnection.h"
#include "JitterMeter.h"
#include "LatencyController.h"
#include "Lifecycle.h"
#include "MulticastReceive.h"
#include "Prebuffering.h"
#include "Rtcp.h"
#include "RtpReorder.h"
#include "RtpSenders.h"
#include "Statistics.h"
#include "TsDemux.h"
#include "VideoAnalyzer.h"
#include "VideoScanner.h"
#include "libcommon.h"
#include "rua.h"

enum PlayerPhase {
    PHASE_ANALYSING = 0,
    PHASE_PREBUFFERING = 1,
    PHASE_PLAYING = 2,
};

enum InputKind {
    INPUT_PROGRAM_STREAM = 0,
    INPUT_RTP_VIDEO = 1,
    INPUT_RTP_AUDIO = 2,
    INPUT_TRANSPORT_STREAM = 3,  // a chunk of a transport stream (zendro)
    INPUT_TS_DATAGRAM = 4,       // a datagram of transport-stream packets without an RTP header (quillet)
    INPUT_TS_IN_RTP = 5,         // the transport-stream packets of an RTP datagram, after RTP_HEADER_BYTES (quillet)
};

enum {
    VIDEO_BUFFER_BYTES = 2097152,
    AUDIO_BUFFER_BYTES = 524288,
};

// The facts several threads use.
struct SharedState {
    // Written by the input thread; read by the main thread once the input
    // thread has ended (the exit code) and by the latency pieces.
    PlayerPhase phase = PHASE_ANALYSING;
    bool gopOrderError = false;
    bool imageInformationReported = false;  // -d: the image information is out
    // The feeders' start gates: the input thread opens them once playing,
    // the main thread at the stop; each feeder waits on its own.
    pthread_mutex_t videoGoMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t videoGoCond = PTHREAD_COND_INITIALIZER;
    bool videoGo = false;
    pthread_mutex_t audioGoMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t audioGoCond = PTHREAD_COND_INITIALIZER;
    bool audioGo = false;
    // The rings: the input thread writes, the feeder of each reads.
    CircularBuffer* videoBuffer = new CircularBuffer(VIDEO_BUFFER_BYTES);
    CircularBuffer* audioBuffer = new CircularBuffer(AUDIO_BUFFER_BYTES);
    // Written by the input thread's analysis; read there by the audio
    // parser, prebuffering, the latency controller and the statistics, and
    // by the video feeder (syncPTS) once its gate is open.
    int32_t pictureCount = 0;
    bool streamSynced = false;
    int64_t syncPTS = 0;
};

struct PlayerState {
    ConfigState config;
    LifecycleState lifecycle;
    SharedState shared;
    HttpState http;
    MulticastState rtp;
    SenderState senders;
    ReorderState reorder;
    RtcpState rtcp;
    DemuxState demux;
    TsState ts;
    ScanState scan;
    AnalysisState analysis;
    AudioState audio;
    JitterState jitter;
    LatencyState latency;
    PrebufferState prebuffer;
    StatsState stats;
    DecoderState decoder;
    FeedState videoFeed;
    FeedState audioFeed;
};

extern PlayerState player;

// A standard-error line of the player's code after the source prefix
// "main[function()]:line> ", its text also to syslog at level (NO_SYSLOG:
// not). function names the entry the message belongs to, also when a helper
// prints it.
#define PLAYER_ERR(level, function, fmt, ...) logFromPlayer(level, function, __LINE__, fmt, ##__VA_ARGS__)
void logFromPlayer(int level, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same for a line whose syslog text differs from its standard-error text,
// each made by logText and written as it stands (see logSplit).
#define PLAYER_ERR_SPLIT(level, function, consoleText, syslogText) \
    logFromPlayerSplit(level, function, __LINE__, consoleText, syslogText)
void logFromPlayerSplit(int level, const char* function, int line, const LogText& consoleText,
                        const LogText& syslogText);

// Puts the record back to its initial values (fresh buffers included). For tests.
void resetPlayerState();
