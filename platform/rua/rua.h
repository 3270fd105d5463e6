// The decoder chip's library interface, as the player uses it.
// The PC stand-in behind it models a hardware MPEG decoder; see the README.
#pragma once

#include <cstdint>

#include "rua_properties.h"

struct RUA_Device;
typedef RUA_Device* RUA_HANDLE;

// Stream numbers and the mask of both streams.
enum {
    RUA_STREAM_VIDEO = 16,
    RUA_STREAM_AUDIO = 32,
    RUA_STREAMS_AV = 112,
};

// Flag of a feed whose descriptor carries a valid PTS.
enum { RUA_FEED_PTS_VALID = 2 };

// Events of RUA_DECODER_WAIT.
enum : uint32_t {
    RUA_EVENT_BUFFER_RELEASED = 512,
    RUA_EVENT_VIDEO_ROOM = 0x20000,
    RUA_EVENT_AUDIO_ROOM = 0x40000,
};

enum { RUA_SUBPACKETS = 1 };
enum { RUA_RELEASED_LIST_MAX = 20 };

// Request of RUA_KERNEL_GET_PROPERTY: property number, size of the result
// area in bytes, and the result area.
struct RUA_KernelRequest {
    int32_t m_id;
    int32_t m_size;
    void* m_data;
};

// Result of RUA_KERNEL_RELEASED_BUFFERS: count, then up to 20 buffer addresses.
struct RUA_ReleasedList {
    int32_t m_count;
    uint32_t m_address[RUA_RELEASED_LIST_MAX];
};
static_assert(sizeof(RUA_ReleasedList) == 84, "released list is 84 bytes");

// Descriptor of one feed, 68 bytes, little-endian, unused bytes zero.
#pragma pack(push, 1)
struct FeedDescriptor {
    uint8_t m_reserved0[12];
    uint32_t m_address;   // 12-15: start of the DMA slot
    int32_t m_size;       // 16-19: bytes placed in the slot
    int64_t m_pts;        // 20-27: PTS of the feed, or 0
    uint8_t m_reserved1[12];
    uint16_t m_audioMarker;  // 40-41: audio 0xFFFF, video 0
    uint16_t m_audioFlag;    // 42-43: audio 1, video 0
    uint8_t m_reserved2[24];
};
#pragma pack(pop)
static_assert(sizeof(FeedDescriptor) == 68, "feed descriptor is 68 bytes");

RUA_HANDLE RUA_OpenDevice(int board, int flags);
int RUA_ReleaseDevice(RUA_HANDLE handle);

int RUA_DECODER_SET_PROPERTY(RUA_HANDLE handle, uint32_t set, uint32_t id, uint32_t size, void* value);
int RUA_DECODER_GET_PROPERTY(RUA_HANDLE handle, uint32_t set, uint32_t id, uint32_t size, void* value);
int RUA_KERNEL_GET_PROPERTY(RUA_HANDLE handle, RUA_KernelRequest* request);

int RUA_DECODER_STREAMSTOP(RUA_HANDLE handle, uint32_t streams);
int RUA_DECODER_STREAMPLAY(RUA_HANDLE handle, uint32_t streams, uint32_t a, uint32_t b, uint32_t c);

int RUA_DECODER_ACQUIRE_DMABUFFER(RUA_HANDLE handle, uint8_t* address);
int RUA_DECODER_FEEDME_ASYNC(RUA_HANDLE handle, uint32_t stream, uint32_t flags, FeedDescriptor* descriptor);
int RUA_DECODER_WAIT(RUA_HANDLE handle, uint32_t timeout, uint32_t* eventMask);
int RUA_DECODER_RELEASE_DMABUFFER(RUA_HANDLE handle, uint8_t* address);
