#include "DecoderInit.h"

#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DmaSlots.h"
#include "Feeders.h"
#include "PlayerState.h"
#include "libcommon.h"

enum { PARAM_VALUE_BYTES = 128 };

static void setProperty(RUA_HANDLE handle, uint32_t set, uint32_t id, int32_t value)
{
    RUA_DECODER_SET_PROPERTY(handle, set, id, sizeof value, &value);
}

int queryKernelProperty(RUA_HANDLE handle, int32_t id, int32_t size, void* data)
{
    RUA_KernelRequest request = {id, size, data};
    return RUA_KERNEL_GET_PROPERTY(handle, &request);
}

static void selectOutput(RUA_HANDLE handle, bool pal, bool tv)
{
    setProperty(handle, 7, 3, pal ? 2 : 0);
    setProperty(handle, 7, 8, tv && !pal ? 2 : 1);
    setProperty(handle, 7, 9, 0);
    setProperty(handle, 7, 2, tv ? 0 : 128);
    setProperty(handle, 7, 1, tv ? 1 : 32);
    if (!tv)
        RUA_DECODER_SET_PROPERTY(handle, 7, 15, sizeof player.vgaTiming, &player.vgaTiming);
}

static void copyOutputGeometry(RUA_HANDLE handle)
{
    uint8_t geometry[16] = {};
    RUA_DECODER_GET_PROPERTY(handle, 7, 12, sizeof geometry, geometry);
    RUA_DECODER_SET_PROPERTY(handle, 7, 14, sizeof geometry, geometry);
    RUA_DECODER_SET_PROPERTY(handle, 7, 10, sizeof geometry, geometry);
    RUA_DECODER_SET_PROPERTY(handle, 7, 11, sizeof geometry, geometry);
}

static void readDmaLayout(RUA_HANDLE handle)
{
    uint32_t area = 0;
    if (queryKernelProperty(handle, RUA_KERNEL_DMA_AREA, sizeof area, &area) == 0)
        player.dmaBase = reinterpret_cast<uint8_t*>(uintptr_t(area));
    else
        PLAYER_ERR("Cannot map 1M dma buffers.\n");

    int32_t layout[2] = {};
    if (queryKernelProperty(handle, RUA_KERNEL_DMA_LAYOUT, sizeof layout, layout) == 0) {
        player.m_RUATotalSize = layout[0];
        player.m_RUAPacketSize = layout[1];
    } else {
        PLAYER_ERR("Cannot get detailed DMA information.\n");
    }
    player.m_RUASubPacketSize = player.m_RUAPacketSize;
    player.m_RUAPacketCount = player.m_RUAPacketSize > 0 ? player.m_RUATotalSize / player.m_RUAPacketSize : 0;

    printf("RUA DMA info:\n");
    printf("   m_RUATotalSize    : %d\n", player.m_RUATotalSize);
    printf("   m_RUAPacketCount  : %d\n", player.m_RUAPacketCount);
    printf("   m_RUAPacketSize   : %d\n", player.m_RUAPacketSize);
    printf("   m_RUASubPacketSize: %d\n", player.m_RUASubPacketSize);
    printf("   RUA_SUBPACKETS    : %d\n", RUA_SUBPACKETS);
    printf("\n");
}

// The feeders address slots 0 to 15 and place up to a whole video feed in one
// slot; every slot address must also fit the 32-bit descriptor field.
static bool dmaPoolUsable()
{
    uint64_t end = uint64_t(uintptr_t(player.dmaBase)) + uint64_t(int64_t(player.m_RUAPacketCount)) *
                                                             uint64_t(int64_t(player.m_RUAPacketSize));
    if (player.dmaBase && player.m_RUAPacketCount >= DMA_SLOTS_NEEDED &&
        player.m_RUAPacketSize >= VIDEO_FEED_LIMIT && end <= (uint64_t(1) << 32))
        return true;
    PLAYER_ERR("Unusable DMA pool: %d slots of %d bytes at %p; need at least %d slots of %d bytes below 4 GiB.\n",
               player.m_RUAPacketCount, player.m_RUAPacketSize, static_cast<void*>(player.dmaBase),
               int(DMA_SLOTS_NEEDED), int(VIDEO_FEED_LIMIT));
    syslog(LOG_ERR, "Unusable DMA pool: %d slots of %d bytes.", player.m_RUAPacketCount, player.m_RUAPacketSize);
    return false;
}

RUA_HANDLE initDecoder(bool pal, bool tv, int volume)
{
    player.decoderPAL = pal;
    RUA_HANDLE handle = RUA_OpenDevice(0, 1);
    if (!handle)
        return nullptr;

    selectOutput(handle, pal, tv);
    copyOutputGeometry(handle);
    setPictureWindow(handle);
    setProperty(handle, 7, 7, 2);
    setProperty(handle, 8, 6, volume);
    setProperty(handle, 8, 5, volume);
    RUA_DECODER_STREAMSTOP(handle, RUA_STREAMS_AV);
    setProperty(handle, 14, 2, 0);
    setProperty(handle, 8, 7, 2);
    if (player.audioPresent)
        setProperty(handle, 8, 8, player.audioSampleRate);

    readDmaLayout(handle);
    if (!dmaPoolUsable()) {
        RUA_ReleaseDevice(handle);
        return nullptr;
    }
    player.dmaSlotInUse = new std::atomic<uint8_t>[player.m_RUAPacketCount];
    for (int32_t slot = 0; slot < player.m_RUAPacketCount; ++slot)
        player.dmaSlotInUse[slot].store(0);

    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    return handle;
}

static int32_t windowField(const char* text)
{
    long value = strtol(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

void setPictureWindow(RUA_HANDLE handle)
{
    const char* key = player.decoderPAL ? "Decoder.Picture.PAL" : "Decoder.Picture.NTSC";
    char value[PARAM_VALUE_BYTES] = {};
    if (!getParamString(0, key, value, sizeof value))
        return;
    value[sizeof value - 1] = '\0';

    int32_t window[4] = {0, 0, 720, player.decoderPAL ? 576 : 480};
    char* rest = nullptr;
    int field = 0;
    for (char* text = strtok_r(value, ",", &rest); text && field < 4; text = strtok_r(nullptr, ",", &rest))
        window[field++] = windowField(text);
    RUA_DECODER_SET_PROPERTY(handle, 7, 13, sizeof window, window);
}

int32_t queryDecoderCounter(uint32_t set, uint32_t id)
{
    int32_t value = 0;
    if (player.decoderHandle)
        RUA_DECODER_GET_PROPERTY(player.decoderHandle, set, id, sizeof value, &value);
    return value;
}

void queryFifoStatus(int32_t status[FIFO_STATUS_WORDS])
{
    memset(status, 0, FIFO_STATUS_WORDS * sizeof status[0]);
    if (!player.decoderHandle)
        return;
    status[0] = 16;
    RUA_DECODER_GET_PROPERTY(player.decoderHandle, 14, 14, FIFO_STATUS_WORDS * sizeof status[0], status);
}

void queryKernelCounters(int32_t counters[KERNEL_COUNTER_WORDS])
{
    memset(counters, 0, KERNEL_COUNTER_WORDS * sizeof counters[0]);
    if (player.decoderHandle)
        queryKernelProperty(player.decoderHandle, RUA_KERNEL_COUNTERS, KERNEL_COUNTER_WORDS * sizeof counters[0], counters);
}
