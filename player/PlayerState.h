// The player's process-wide state: one record, one instance, set up before
// main runs and kept until the process exits.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "CircularBuffer.h"
#include "libcommon.h"
#include "rua.h"

enum PlayerPhase {
    PHASE_ANALYSING = 0,
    PHASE_PREBUFFERING = 1,
    PHASE_PLAYING = 2,
};

// How the HTTP response body ends.
enum BodyFraming {
    BODY_UNTIL_CLOSE = 0,
    BODY_CONTENT_LENGTH = 1,
    BODY_CHUNKED = 2,
};

// Where the chunked body decoding stands.
enum ChunkState {
    CHUNK_SIZE = 0,
    CHUNK_EXTENSION = 1,
    CHUNK_DATA = 2,
    CHUNK_DATA_END = 3,
    CHUNK_TRAILER = 4,
    CHUNK_DONE = 5,
};

enum InputKind {
    INPUT_PROGRAM_STREAM = 0,
    INPUT_RTP_VIDEO = 1,
    INPUT_RTP_AUDIO = 2,
};

// Written before every block in videoBuffer and audioBuffer.
#pragma pack(push, 1)
struct BlockHeader {
    uint16_t length;
    int64_t pts;  // 90 kHz ticks, or NO_TIMESTAMP
};
#pragma pack(pop)
const int64_t NO_TIMESTAMP = 0;
static_assert(sizeof(BlockHeader) == 10, "block header is 10 bytes");

enum { RTP_HEADER_BYTES = 16, RTP_DATAGRAM_BYTES = 2048, RTCP_DATAGRAM_BYTES = 1500 };

// One received datagram with its decoded header fields.
struct RtpPacket {
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint16_t payloadLength;
    unsigned char datagram[RTP_DATAGRAM_BYTES];
};

enum { RTP_BATCH_DATAGRAMS = 64 };

// Datagrams of both groups read in one batch while playing (multicast): the
// audio group's first (some may be held from the batch before), the video
// group's after them, each with its arrival on the monotonic clock
// (microseconds) taken from the kernel's time stamp.
struct RtpBatch {
    RtpPacket packets[RTP_BATCH_DATAGRAMS];
    int64_t arrivals[RTP_BATCH_DATAGRAMS];
    int32_t audioCount;
    int32_t count;
    int32_t nextAudio;  // the next to take of each group
    int32_t nextVideo;
    mmsghdr m_messages[RTP_BATCH_DATAGRAMS];
    iovec m_vectors[RTP_BATCH_DATAGRAMS];
    alignas(cmsghdr) unsigned char m_control[RTP_BATCH_DATAGRAMS][CMSG_SPACE(sizeof(timespec))];
};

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

// VGA output timing, sent to the decoder as one 56-byte property value.
struct VgaTiming {
    int32_t m_lineRate;
    int32_t m_frameRate100;
    int32_t m_width;
    int32_t m_height;
    int32_t m_totalWidth;
    int32_t m_hBlank1;
    int32_t m_hBlank2;
    int32_t m_hBlank3;
    int32_t m_totalHeight;
    int32_t m_vBlank1;
    int32_t m_vBlank2;
    int32_t m_vBlank3;
    int32_t m_pixelClock;
    int32_t m_zero;
};
static_assert(sizeof(VgaTiming) == 56, "VGA timing is 56 bytes");

enum {
    VIDEO_BUFFER_BYTES = 2097152,
    AUDIO_BUFFER_BYTES = 524288,
    INPUT_BUFFER_BYTES = 32768,
    PES_BUFFER_BYTES = 131072,
    VIDEO_UNIT_BYTES = 32768,
    AUDIO_ACCUMULATOR_BYTES = 131072,
    LATENCY_SAMPLES = 100,
    AUDIO_PACKET_TIMES = 64,
};

// A video packet's timestamp waiting for the first access unit (a sequence
// header, a GOP header or a picture not preceded by either) that starts in
// the packet: at or after firstByte.
struct VideoPacketTime {
    bool pending;
    int64_t pts;
    uint64_t firstByte;
};

// The timestamp of an audio packet whose bytes may still be held. Positions
// count every audio byte ever taken into the accumulator.
struct AudioPacketTime {
    uint64_t firstByte;
    uint64_t endByte;
    int64_t pts;
};

// The clock references a chunk can bring: the SCR of a pack, or the RTP
// timestamp of an audio or a video datagram.
enum StreamClock {
    STREAM_CLOCK_PACKS = 0,
    STREAM_CLOCK_AUDIO = 1,
    STREAM_CLOCK_VIDEO = 2,
    STREAM_CLOCKS = 3,
};

// One stream clock as the jitter meter follows it: unwrapped ticks of 90 kHz.
struct StreamClockTrack {
    bool started;
    int64_t lastRaw;
    int64_t ticks;
    int64_t highest;
};

// The spread of the transit time (arrival minus stream time) over a window.
struct TransitSpread {
    bool measured;
    int64_t low;
    int64_t high;
    int32_t outliers;  // samples in a row too far outside [low, high] to count
};

// What each spread measures: packs, audio datagrams, video datagrams of
// pictures in decoding order (B pictures) and of the anchors, whose
// timestamps run ahead of their decoding time by the reordering.
enum TransitKind {
    TRANSIT_PACKS = 0,
    TRANSIT_AUDIO = 1,
    TRANSIT_VIDEO_IN_ORDER = 2,
    TRANSIT_VIDEO_ANCHORS = 3,
    TRANSIT_KINDS = 4,
};

struct PlayerState {
    // Configuration and process control.
    bool multicastMode = false;
    bool outputTV = true;
    bool modePAL = true;
    bool verbose = false;
    int32_t reportInterval = 30000;
    int32_t statusId = 0;
    bool disconnectAfterImageInformation = false;
    bool disconnectAfterImageInformationDone = false;
    char* userName = nullptr;
    char* password = nullptr;
    char* serverName = nullptr;
    uint16_t serverPort = 80;
    char* videoGroup = nullptr;
    char* audioGroup = nullptr;
    uint16_t videoPort = 0;
    uint16_t audioPort = 0;
    char* urlSuffix = nullptr;
    int32_t decoderVolume = 50;
    // Set by the signal handler, read by the main thread.
    std::atomic<bool> sigintSignaled{false};
    std::atomic<bool> sighupSignaled{false};
    std::atomic<bool> sigtermSignaled{false};
    bool gopOrderError = false;
    PlayerPhase playerPhase = PHASE_ANALYSING;
    pthread_t inputThread{};
    pthread_t videoThread{};
    pthread_t audioThread{};
    pthread_mutex_t videoGoMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t videoGoCond = PTHREAD_COND_INITIALIZER;
    bool videoGo = false;
    pthread_mutex_t audioGoMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t audioGoCond = PTHREAD_COND_INITIALIZER;
    bool audioGo = false;
    int32_t httpSocket = -1;
    bool receiveBatched = false;  // body reads wait for a batch, at most 100 ms each
    int32_t videoSocket = -1;
    int32_t audioSocket = -1;
    ip_mreq videoMembership{};
    ip_mreq audioMembership{};
    // RTCP of each group, on its port + 1.
    int32_t videoRtcpSocket = -1;
    int32_t audioRtcpSocket = -1;
    CircularBuffer* videoBuffer = new CircularBuffer(VIDEO_BUFFER_BYTES);
    CircularBuffer* audioBuffer = new CircularBuffer(AUDIO_BUFFER_BYTES);

    // Network input.
    BodyFraming bodyFraming = BODY_UNTIL_CLOSE;
    // Content-Length bytes, or bytes of the current chunk, still to come.
    uint64_t bodyRemaining = 0;
    ChunkState chunkState = CHUNK_SIZE;
    uint32_t chunkLineBytes = 0;
    uint32_t chunkSizeDigits = 0;
    uint32_t trailerBytes = 0;     // of the trailer section so far
    int64_t lastBodyDataTime = 0;  // gettimeusec() of the last stream data byte of the body
    unsigned char inputBuffer[INPUT_BUFFER_BYTES];
    RtpPacket rtpPacket;
    RtpBatch rtpBatch;
    int32_t lastVideoSeq = -1;
    int32_t lastAudioSeq = -1;
    unsigned char rtcpDatagram[RTCP_DATAGRAM_BYTES];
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
    int32_t lastSeenPictureCount = 0;
    int32_t reportCounter = 0;
    int64_t statsStartTime = 0;
    int64_t lastReportTime = 0;
    uint32_t lastDecodedFrames = 0;

    // Demultiplexer and clocks.
    uint32_t demuxShift = 0xFFFFFFFF;
    int32_t pesCount = 0;
    uint16_t pesRemaining = 0;
    unsigned char pesBuffer[PES_BUFFER_BYTES];
    bool firstVideoPTS = true;
    bool firstAudioPTS = true;
    int64_t videoPTS = 0;
    int64_t audioPTS = 0;
    int64_t lastRawVideoPTS = 0;
    int64_t lastRawAudioPTS = 0;
    // µs: arrival of the chunk being demultiplexed, and of the first chunks
    // that brought the last timestamp values taken (0: not known).
    int64_t chunkArrival = 0;
    int64_t videoTimestampArrival = 0;
    int64_t audioTimestampArrival = 0;
    // The timestamps of the last two video packets that brought one, the
    // latest last, while no access unit has taken them. Positions count
    // every video byte ever scanned.
    VideoPacketTime videoPacketTimes[2] = {};
    uint64_t videoBytesScanned = 0;
    // A step beyond the stray limit waits for later timestamps to confirm it;
    // until then its timestamps count as none.
    int64_t videoStepRaw = 0;
    int64_t audioStepRaw = 0;
    int32_t videoStepSeen = 0;  // distinct values on the new line; 0 = no step waiting
    int32_t audioStepSeen = 0;

    // Video analysis.
    unsigned char videoUnit[VIDEO_UNIT_BYTES];
    uint16_t videoUnitLength = 0;
    uint32_t scannerShift = 0xFFFFFFFF;
    bool scannerByteMode = false;
    // A sequence or GOP header has opened the next picture's access unit.
    bool accessUnitStarted = false;
    // Whether the latest picture start code came with a timestamp of its own, and that timestamp.
    bool pictureHasPTS = false;
    int64_t picturePTS = 0;
    // Over RTP: where the timestamp the latest access unit took was noted;
    // the last picture that kept one (its time and temporal reference, in
    // this GOP's numbering), which tells the time of the pictures after it;
    // and how many pictures this GOP shows (its highest temporal reference
    // plus one).
    uint64_t pictureTimeFirstByte = 0;
    bool stampReferenceKnown = false;
    int64_t stampReferencePTS = 0;
    int32_t stampReferenceTR = 0;
    int32_t gopPictures = 0;
    bool pictureTimeRefused = false;  // the pending time was refused by a picture it did not fit
    // The latest picture was the first field of a frame: the next picture header is its second field.
    bool secondFieldExpected = false;
    bool pictureIsSecondField = false;
    bool gopHeaderBeforePicture = false;
    bool gopHeadersSeen = false;  // the stream has GOP headers: only they start a run
    bool sequenceSeen = false;
    bool lowResolution = false;
    double frameRate = 0;
    double framePeriod = 0;
    int64_t videoBitRate = 0;
    bool gopAnalysisActive = false;
    bool gopAnalysisDone = false;
    int32_t decodeIndex = 0;    // pictures buffered since the GOP start
    int32_t analysisIndex = 0;  // pictures analysed since the GOP start
    int32_t picturesAnalysed = 0;  // over every GOP the analysis took
    bool analysisSawB = false;
    bool reorderingKnown = false;
    int64_t temporalReferenceSum = 0;
    int64_t decodeIndexSum = 0;
    int64_t previousPicturePTS = 0;
    int32_t previousTemporalReference = 0;
    int32_t maxPTSDTSdiff = 0;
    // Compared pictures of the analysed GOP whose timestamps agree with the
    // picture order, and those that contradict it.
    int32_t orderAgreements = 0;
    int32_t orderContradictions = 0;
    bool streamSynced = false;
    int64_t syncPTS = 0;
    int64_t lastPicturePTS = -1;
    int32_t pictureCount = 0;
    // The display position of the latest picture with a timestamp of its
    // own, and that timestamp.
    int32_t videoFramePosition = 0;
    int64_t videoPositionPTS = 0;
    bool videoPositionKnown = false;
    bool expectPictureExtension = false;
    int32_t lastOverlayTime = 0;

    // Audio.
    unsigned char audioAccumulator[AUDIO_ACCUMULATOR_BYTES];
    uint32_t audioFill = 0;
    bool audioPresent = false;
    int32_t audioSampleRate = 0;
    int64_t audioBitRate = 0;
    int64_t lastAudioFramePTS = 0;
    int32_t audioFramePosition = 0;
    // Packet timestamps waiting for the first frame that starts in their
    // packet, oldest first; frames after it follow by their duration.
    AudioPacketTime audioPacketTimes[AUDIO_PACKET_TIMES] = {};
    uint32_t audioPacketTimeFirst = 0;
    uint32_t audioPacketTimeCount = 0;
    uint64_t audioBytesTaken = 0;
    bool audioFrameTimed = false;
    double nextAudioFrameTime = 0;  // 90 kHz, with the fraction of a tick
    double audioFrameTicks = 0;     // the duration of the latest frame

    // Decoder output.
    RUA_HANDLE decoderHandle = nullptr;
    bool decoderPAL = false;
    VgaTiming vgaTiming = {40298, 5000, 1024, 768, 1344, 8, 144, 168, 806, 3, 6, 29, 54160000, 0};
    uint8_t* dmaBase = nullptr;
    int32_t m_RUATotalSize = 0;
    int32_t m_RUAPacketSize = 0;
    int32_t m_RUAPacketCount = 0;
    // One byte per slot, read and written as single atomic bytes by both feeders.
    std::atomic<uint8_t>* dmaSlotInUse = nullptr;
    pthread_mutex_t dmaSlotMutex = PTHREAD_MUTEX_INITIALIZER;
    BlockHeader videoFeedHeader{};
    BlockHeader audioFeedHeader{};
    bool videoFeederFirst = true;
    bool audioFeederFirst = true;

    // Timing control.
    int64_t lastArrival = 0;
    int64_t jitterWindowStart = 0;
    int64_t jitterMaxGap = 0;
    int64_t ethernetJitter = 0;
    // The clock reference of the chunk being demultiplexed, if it brought one.
    bool chunkClockNoted = false;
    StreamClock chunkClock = STREAM_CLOCK_PACKS;
    int64_t chunkClockRaw = 0;
    int64_t chunkClockRange = 0;
    bool chunkClockInDecodeOrder = false;
    StreamClockTrack streamClocks[STREAM_CLOCKS] = {};
    TransitSpread transitSpreads[TRANSIT_KINDS] = {};
    bool jitterFromGaps = false;  // no clock reference yet: the largest gap stands in
    int32_t internalJitter = 2;
    int32_t videoLatency = 0;
    int32_t audioLatency = 0;
    int32_t adjustAudio = 0;
    int32_t adjustVideo = 0;
    int32_t latencySamples[LATENCY_SAMPLES] = {};
    int32_t latencyRingIndex = 0;
    int64_t lastLatencyUpdate = 0;
    int64_t lastAdjustCheck = 0;
    int64_t latencyUpdateInterval = 2000000;
    int64_t targetsJitter = 0;  // the jitter the targets were computed from
    int32_t framesDropped = 0;
    int32_t dropEvents = 0;
    int32_t dropsWhileRaising = 0;
    bool adjustedForLatency = false;
    // Summed over the evaluation window while the audio drives the clock:
    // the stream's own video lead (pictures that arrive ahead of the audio
    // of the same time) and how far the newest audio is ahead of the display.
    int64_t leadSum = 0;
    int64_t audioAheadSum = 0;
    int32_t audioSamples = 0;
    double videoLead = 0;
    bool videoLeadKnown = false;
    // The latest step of the audio lead: frames repeated (dropped when
    // negative), the lead it was measured at, and the evaluations left during
    // which the audio is not stepped again the same way (1 raising, -1
    // lowering) because the lead did not follow.
    int32_t audioStepFrames = 0;
    double audioStepAhead = 0;
    // After a step the windows start again once it has reached the display
    // (0: no restart due); until then they count for nothing.
    int64_t stepWindowsFrom = 0;
    int32_t audioHoldEvaluations = 0;
    int32_t audioHoldDirection = 0;
    int32_t loweringStepDrops = 0;
    bool latencySettled = false;  // the steered value has reached its dead band
    // Each picture against the display when it is complete (the next
    // picture header arrives): the display position it has to be decoded
    // by, the least such position among the pictures completed since the
    // last latency sample, and the least of (that position - the pictures
    // displayed) over the evaluation window; the least the newest audio was
    // ahead of the display in the window. From them, the audio lead over
    // the display that brings the latest picture and the latest audio of the
    // recent windows in time (frames; -1 until measured), the largest since
    // the targets were computed, the windows still to be left out at the
    // start and what the first of them measured.
    int32_t decodingPosition = 0;
    int32_t anchorPosition = 0;
    bool decodingPositionKnown = false;
    int32_t completedDecodingLeast = INT32_MAX;
    int32_t decodingSlackLeast = INT32_MAX;
    int32_t audioAheadLeast = INT32_MAX;
    double lateCover = -1;
    double lateCoverSinceTargets = -1;
    int32_t lateWindowsToSkip = 1;
    double startCover = -1;
    double jitterFrames = 0;  // the network's jitter less a third of a frame, in frames

    // Prebuffering and playing video alone.
    int64_t prebufferStart = 0;
    bool audioSuspended = false;  // audio left out: the video plays alone
};

extern PlayerState player;

// A standard-error line of the player's code after the source prefix
// "main[function()]:line> ", its text also to syslog at level (NO_SYSLOG:
// not). function names the entry the message belongs to, also when a helper
// prints it.
#define PLAYER_ERR(level, function, fmt, ...) logFromPlayer(level, function, __LINE__, fmt, ##__VA_ARGS__)
void logFromPlayer(int level, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Puts the record back to its initial values (fresh buffers included). For tests.
void resetPlayerState();
