// Inside of the PC stand-in decoder: the device record shared by the library
// calls (rua.cpp), the model thread (RuaModel.cpp), the dump (RuaDump.cpp),
// the back-end (av/RuaAv.cpp) and the call trace (RuaTrace.cpp), and the
// clock they all read.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "RuaAv.h"
#include "rua.h"

enum {
    RUA_DEFAULT_SLOTS = 16,
    RUA_DEFAULT_SLOT_BYTES = 65536,
    RUA_MAX_SLOTS = 64,
    RUA_MAX_SLOT_BYTES = 1048576,
    RUA_VIDEO_FIFO_BYTES = 229376,  // 1835008 bits, the MPEG-2 main profile VBV size
    RUA_AUDIO_FIFO_BYTES = 32768,
    RUA_FEED_RECORDS = 512,
    RUA_CODED_PICTURES = 512,
    RUA_FRAME_STORES = 2,
    RUA_DISPLAY_QUEUE = RUA_FRAME_STORES + 1,
    RUA_STORED_PROPERTIES = 64,
    RUA_STORED_PROPERTY_BYTES = 64,
};

// Results of the calls besides 0 (done).
enum { RUA_ERROR = -1, RUA_TRY_LATER = 1 };

// Faults requested through ZENDRO_DECODER_FAULT.
enum : uint32_t {
    RUA_FAULT_NOOPEN = 1,
    RUA_FAULT_REFUSE = 2,
    RUA_FAULT_NORELEASE = 4,
    RUA_FAULT_SLOW = 8,
};

// One accepted feed still (partly) in an input FIFO: its timestamp belongs to
// the first picture or audio frame that starts inside it.
struct RuaFeedRecord {
    uint64_t m_start;
    uint64_t m_end;
    int64_t m_pts;
    int64_t m_timeUs;
    bool m_hasPts;
    bool m_claimed;
};

// Bytes of one stream between feeding and decoding, addressed by their
// offset in the stream since the last flush.
struct RuaInputFifo {
    uint8_t* m_data;
    uint32_t m_capacity;
    uint64_t m_head;
    uint64_t m_tail;
    RuaFeedRecord m_feeds[RUA_FEED_RECORDS];
    int m_feedFirst;
    int m_feedCount;
};

struct RuaCodedPicture {
    uint64_t m_end;  // where the bytes that belong to the next picture begin
    int64_t m_pts;
    int64_t m_feedTimeUs;
    uint32_t m_serial;  // coded order since the last stop
    uint16_t m_temporalReference;
    uint8_t m_type;     // picture_coding_type: 1 I, 2 P, 3 B
    bool m_hasPts;
    bool m_sequenceEnd;
};

struct RuaDecodedPicture {
    double m_time;  // 90 kHz
    int64_t m_feedTimeUs;
    uint32_t m_serial;  // of the coded picture
    uint32_t m_index;   // display order since the last stop
};

struct RuaVideoModel {
    RuaInputFifo m_fifo;
    uint64_t m_scanPos;
    bool m_pictureOpen;
    RuaCodedPicture m_open;
    uint32_t m_nextSerial;
    uint32_t m_nextIndex;
    RuaCodedPicture m_coded[RUA_CODED_PICTURES];
    int m_codedFirst;
    int m_codedCount;
    bool m_anchorHeld;
    RuaCodedPicture m_anchor;
    RuaDecodedPicture m_display[RUA_DISPLAY_QUEUE];
    int m_displayFirst;
    int m_displayCount;
    bool m_haveLastTime;
    double m_lastTime;
    double m_periodTicks;
    bool m_refusedSinceTick;
    bool m_ticking;
    double m_nextTickUs;
    bool m_anyShown;
};

struct RuaAudioFrame {
    bool m_valid;
    uint32_t m_length;
    uint32_t m_samples;
    uint32_t m_headerRate;
    bool m_hasPts;
    int64_t m_pts;
};

struct RuaAudioModel {
    RuaInputFifo m_fifo;
    RuaAudioFrame m_head;
    bool m_scheduled;  // the head frame, or the next one, starts at m_nextStartUs
    double m_nextStartUs;
    bool m_haveLastTime;
    double m_lastTime;
    double m_lastDurationTicks;
    uint32_t m_lastLength;
    int64_t m_readySinceUs;  // a frame waits for the clock since then; 0 = none
    int64_t m_lateSinceUs;   // only frames behind the clock came since then; 0 = none
};

struct RuaCounters {
    uint32_t m_shown;
    uint32_t m_dropped;
    uint32_t m_repeated;
    uint32_t m_early;
    uint32_t m_audioPlayed;
    uint32_t m_audioSkipped;
    uint32_t m_audioUnderflows;
    uint32_t m_videoRefused;
    uint32_t m_audioRefused;
    uint64_t m_videoBytes;
    uint64_t m_audioBytes;
    uint64_t m_videoDiscarded;
    uint64_t m_depthSamples;
    double m_depthSum;
    int m_depthMax;
    uint64_t m_latencySamples;
    double m_latencySumUs;
    double m_latencyMaxUs;
    double m_periodLatencyMaxUs;  // since the last period line of the dump
};

struct RuaStoredProperty {
    uint32_t m_set;
    uint32_t m_id;
    uint32_t m_size;
    uint8_t m_value[RUA_STORED_PROPERTY_BYTES];
};

struct RuaDump {
    FILE* m_video;
    FILE* m_audio;
    FILE* m_feeds;
    FILE* m_periods;  // one line of figures per report period
    FILE* m_shown;   // one line per display refresh
    FILE* m_played;  // one line per audio frame played
    uint64_t m_audioBase;  // bytes of audio.mp2 before the audio stream's last stop
    char m_folder[512];
    bool m_enabled;
    bool m_streams;  // false: figures only, no bytes and no feed lines
    int64_t m_periodUs;
    int64_t m_periodStartUs;
    int m_periodNumber;
    RuaCounters m_periodStart;  // the counters when the period began
};

// A waiter for one of the events sleeps on that event's condition, so a
// feeder waiting for room is not woken by the other stream's events; a waiter
// for any other mask sleeps on the last one, which every event wakes.
const uint32_t RUA_WAITED_EVENTS[] = {RUA_EVENT_BUFFER_RELEASED, RUA_EVENT_VIDEO_ROOM, RUA_EVENT_AUDIO_ROOM};
enum { RUA_EVENT_CONDS = sizeof RUA_WAITED_EVENTS / sizeof RUA_WAITED_EVENTS[0] + 1 };

struct RUA_Device {
    pthread_mutex_t m_mutex;
    pthread_cond_t m_modelCond;
    pthread_cond_t m_eventConds[RUA_EVENT_CONDS];
    pthread_t m_thread;
    bool m_quit;

    uint32_t m_faults;
    double m_speed;
    int64_t m_openUs;

    uint8_t* m_area;
    uint32_t m_areaMapped;
    int32_t m_slotCount;
    int32_t m_slotBytes;
    bool m_slotHeld[RUA_MAX_SLOTS];
    bool m_slotListed[RUA_MAX_SLOTS];  // release done, waiting to be listed
    int m_released[RUA_MAX_SLOTS];
    int m_releasedFirst;
    int m_releasedCount;

    uint32_t m_events;
    uint32_t m_playing;  // RUA_STREAM_VIDEO / RUA_STREAM_AUDIO bits
    bool m_clockRunning;
    double m_clockBase;  // 90 kHz at m_clockBaseUs
    double m_clockBaseUs;
    int32_t m_sampleRate;  // RUA_AUDIO_SAMPLE_RATE; 0 = from the headers

    RuaVideoModel m_video;
    RuaAudioModel m_audio;
    RuaCounters m_count;
    RuaStoredProperty m_properties[RUA_STORED_PROPERTIES];
    int m_propertyCount;
    RuaDump m_dump;
    RuaAv* m_av;
};

// CLOCK_MONOTONIC in microseconds (RuaDevice.cpp); any thread.
int64_t ruaNowUs();
