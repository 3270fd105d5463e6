// The decoder library's property numbers, their values and the words of the
// records they carry: what the player sends and asks, and what the stand-in
// answers. Included by rua.h.
#pragma once

#include <cstdint>

// Property sets of RUA_DECODER_SET_PROPERTY / RUA_DECODER_GET_PROPERTY.
enum RuaPropertySet : uint32_t {
    RUA_SET_DISPLAY = 7,
    RUA_SET_AUDIO = 8,
    RUA_SET_DECODER = 14,
};

// Ids in RUA_SET_DISPLAY. Values are one 32-bit integer unless a record is named.
enum RuaDisplayProperty : uint32_t {
    RUA_DISPLAY_CONNECTOR = 1,          // RUA_CONNECTOR_TV or RUA_CONNECTOR_VGA
    RUA_DISPLAY_CONNECTOR_FLAGS = 2,    // RUA_CONNECTOR_FLAGS_TV or RUA_CONNECTOR_FLAGS_VGA
    RUA_DISPLAY_STANDARD = 3,           // RUA_STANDARD_PAL or RUA_STANDARD_NTSC
    RUA_DISPLAY_SCALING = 7,            // RUA_SCALING_DEFAULT
    RUA_DISPLAY_TV_ENCODING = 8,        // RUA_ENCODING_NTSC_TV, otherwise RUA_ENCODING_DEFAULT
    RUA_DISPLAY_TV_OPTIONS = 9,         // 0
    RUA_DISPLAY_VIDEO_WINDOW = 10,      // window record
    RUA_DISPLAY_OSD_WINDOW = 11,        // window record
    RUA_DISPLAY_SCREEN = 12,            // window record (read): the whole screen
    RUA_DISPLAY_PICTURE_WINDOW = 13,    // window record: where the picture goes
    RUA_DISPLAY_OUTPUT_WINDOW = 14,     // window record
    RUA_DISPLAY_VGA_TIMING = 15,        // 56-byte VGA timing record
    RUA_DISPLAY_PICTURES_SHOWN = 24,    // read: pictures shown so far
    RUA_DISPLAY_PICTURES_DROPPED = 45,  // read: pictures dropped so far
};

enum : int32_t {
    RUA_CONNECTOR_TV = 1,
    RUA_CONNECTOR_VGA = 32,
    RUA_CONNECTOR_FLAGS_TV = 0,
    RUA_CONNECTOR_FLAGS_VGA = 128,
    RUA_STANDARD_NTSC = 0,
    RUA_STANDARD_PAL = 2,
    RUA_SCALING_DEFAULT = 2,
    RUA_ENCODING_DEFAULT = 1,
    RUA_ENCODING_NTSC_TV = 2,
};

// A window record: four 32-bit words.
enum RuaWindowWord { RUA_WINDOW_X, RUA_WINDOW_Y, RUA_WINDOW_WIDTH, RUA_WINDOW_HEIGHT, RUA_WINDOW_WORDS };

// Ids in RUA_SET_AUDIO.
enum RuaAudioProperty : uint32_t {
    RUA_AUDIO_VOLUME_RIGHT = 5,
    RUA_AUDIO_VOLUME_LEFT = 6,
    RUA_AUDIO_OUTPUT_MODE = 7,  // RUA_AUDIO_OUTPUT_STEREO
    RUA_AUDIO_SAMPLE_RATE = 8,  // Hz; unset: taken from the stream's headers
};
enum : int32_t { RUA_AUDIO_OUTPUT_STEREO = 2 };

// Ids in RUA_SET_DECODER.
enum RuaDecoderProperty : uint32_t {
    RUA_DECODER_SYNC_MODE = 2,  // 0
    RUA_DECODER_FIFO_STATUS = 14,  // FIFO status record (read)
};

// The FIFO status record: seven 32-bit words, the first set to
// RUA_FIFO_STATUS_REQUEST by the caller.
enum RuaFifoStatusWord {
    RUA_FIFO_REQUEST,
    RUA_FIFO_VIDEO_SIZE,
    RUA_FIFO_AUDIO_FILL,
    RUA_FIFO_AUDIO_SIZE,
    RUA_FIFO_PICTURES_CODED,
    RUA_FIFO_PICTURES_IN_DISPLAY,
    RUA_FIFO_VIDEO_FILL,
    RUA_FIFO_STATUS_WORDS,
};
enum : int32_t { RUA_FIFO_STATUS_REQUEST = 16 };

// Kernel properties of RUA_KERNEL_GET_PROPERTY.
enum {
    RUA_KERNEL_COUNTERS = 13854,          // counters record
    RUA_KERNEL_DMA_AREA = 13875,          // 32-bit address of the DMA area
    RUA_KERNEL_DMA_LAYOUT = 13876,        // DMA layout record
    RUA_KERNEL_RELEASED_BUFFERS = 13877,  // RUA_ReleasedList
};

// The counters record: four 32-bit words.
enum RuaCounterWord {
    RUA_COUNTER_PICTURES_WAITING,
    RUA_COUNTER_AUDIO_PLAYED,
    RUA_COUNTER_AUDIO_WAITING,
    RUA_COUNTER_REPEATED,
    RUA_COUNTER_WORDS,
};

// The DMA layout record: two 32-bit words.
enum RuaDmaLayoutWord { RUA_DMA_TOTAL_BYTES, RUA_DMA_SLOT_BYTES, RUA_DMA_LAYOUT_WORDS };

// RUA_DECODER_WAIT counts its timeout in units of 100 ns: 10000000 is one
// second, 10000 one millisecond.
enum : uint32_t { RUA_WAIT_UNITS_PER_USEC = 10 };
