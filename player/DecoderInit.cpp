// Opens and configures the decoder at the switch to playing, checks its DMA
// pool, and reads its counters. Input thread.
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

// Brings the decoder from closed to playing and answers later queries about it. Opening runs in a
// fixed order: display output and windows, volume and audio settings, then the DMA pool's layout,
// which must pass a check before the slot flags are allocated and the streams start. The layout
// and flags go into player.decoder, but the handle is only returned, and the counter queries read
// zeros until player.decoder.handle is set.
enum { PARAM_VALUE_BYTES = 128 };

static void setProperty(RUA_HANDLE handle, uint32_t set, uint32_t id, int32_t value)
{
    RUA_DECODER_SET_PROPERTY(handle, set, id, sizeof value, &value);
}

// Hands back the request's own result; readDmaLayout takes 0 as success.
int queryKernelProperty(RUA_HANDLE handle, int32_t id, int32_t size, void* data)
{
    RUA_KernelRequest request = {id, size, data};
    return RUA_KERNEL_GET_PROPERTY(handle, &request);
}

static void selectOutput(RUA_HANDLE handle, bool pal, bool tv)
{
    setProperty(handle, RUA_SET_DISPLAY, RUA_DISPLAY_STANDARD, pal ? RUA_STANDARD_PAL : RUA_STANDARD_NTSC);
    // Only NTSC on a TV gets its own encoding; PAL on a TV and both modes on VGA use the default.
    setProperty(handle, RUA_SET_DISPLAY, RUA_DISPLAY_TV_ENCODING,
                tv && !pal ? RUA_ENCODING_NTSC_TV : RUA_ENCODING_DEFAULT);
    setProperty(handle, RUA_SET_DISPLAY, RUA_DISPLAY_TV_OPTIONS, 0);
    setProperty(handle, RUA_SET_DISPLAY, RUA_DISPLAY_CONNECTOR_FLAGS,
                tv ? RUA_CONNECTOR_FLAGS_TV : RUA_CONNECTOR_FLAGS_VGA);
    setProperty(handle, RUA_SET_DISPLAY, RUA_DISPLAY_CONNECTOR, tv ? RUA_CONNECTOR_TV : RUA_CONNECTOR_VGA);
    if (!tv)
        RUA_DECODER_SET_PROPERTY(handle, RUA_SET_DISPLAY, RUA_DISPLAY_VGA_TIMING, sizeof player.decoder.vgaTiming,
                                 &player.decoder.vgaTiming);
}

// Gives the output, video and OSD windows the screen's own rectangle. The picture window is set
// separately by setPictureWindow.
static void copyOutputGeometry(RUA_HANDLE handle)
{
    int32_t geometry[RUA_WINDOW_WORDS] = {};
    RUA_DECODER_GET_PROPERTY(handle, RUA_SET_DISPLAY, RUA_DISPLAY_SCREEN, sizeof geometry, geometry);
    RUA_DECODER_SET_PROPERTY(handle, RUA_SET_DISPLAY, RUA_DISPLAY_OUTPUT_WINDOW, sizeof geometry, geometry);
    RUA_DECODER_SET_PROPERTY(handle, RUA_SET_DISPLAY, RUA_DISPLAY_VIDEO_WINDOW, sizeof geometry, geometry);
    RUA_DECODER_SET_PROPERTY(handle, RUA_SET_DISPLAY, RUA_DISPLAY_OSD_WINDOW, sizeof geometry, geometry);
}

static void readDmaLayout(RUA_HANDLE handle)
{
    // The request fills a 32-bit address, which is widened to pointer size before the cast. If the
    // request fails, dmaBase keeps its earlier value, null at first, and dmaPoolUsable refuses a
    // null base.
    uint32_t area = 0;
    if (queryKernelProperty(handle, RUA_KERNEL_DMA_AREA, sizeof area, &area) == 0)
        player.decoder.dmaBase = reinterpret_cast<uint8_t*>(uintptr_t(area));
    else
        PLAYER_ERR(NO_SYSLOG, __func__, "Cannot map 1M dma buffers.\n");

    int32_t layout[RUA_DMA_LAYOUT_WORDS] = {};
    if (queryKernelProperty(handle, RUA_KERNEL_DMA_LAYOUT, sizeof layout, layout) == 0) {
        player.decoder.m_RUATotalSize = layout[RUA_DMA_TOTAL_BYTES];
        player.decoder.m_RUAPacketSize = layout[RUA_DMA_SLOT_BYTES];
    } else {
        PLAYER_ERR(NO_SYSLOG, __func__, "Cannot get detailed DMA information.\n");
    }
    // The test avoids a division by zero when no layout was read. A remainder too small for a slot
    // is left out: 100000 bytes in slots of 32768 give 3 slots.
    player.decoder.m_RUAPacketCount =
        player.decoder.m_RUAPacketSize > 0 ? player.decoder.m_RUATotalSize / player.decoder.m_RUAPacketSize : 0;

    printf("RUA DMA info:\n");
    printf("   m_RUATotalSize    : %d\n", player.decoder.m_RUATotalSize);
    printf("   m_RUAPacketCount  : %d\n", player.decoder.m_RUAPacketCount);
    printf("   m_RUAPacketSize   : %d\n", player.decoder.m_RUAPacketSize);
    printf("   m_RUASubPacketSize: %d\n", player.decoder.m_RUAPacketSize);  // one sub-packet per slot
    printf("   RUA_SUBPACKETS    : %d\n", RUA_SUBPACKETS);
    printf("\n");
}

// The feeders address slots 0 to 15 and place up to a whole video feed in one
// slot; every slot address must also fit the 32-bit descriptor field.
static bool dmaPoolUsable()
{
    // One past the pool's last byte. Both factors are widened first so that the product cannot
    // overflow 32 bits. A base of 0xFFF00000 with 16 slots of 65536 bytes ends at exactly 4 GiB
    // and still passes, as its last byte lies at 0xFFFFFFFF.
    uint64_t end = uint64_t(uintptr_t(player.decoder.dmaBase)) + uint64_t(int64_t(player.decoder.m_RUAPacketCount)) *
                                                             uint64_t(int64_t(player.decoder.m_RUAPacketSize));
    if (player.decoder.dmaBase && player.decoder.m_RUAPacketCount >= DMA_SLOTS_NEEDED &&
        player.decoder.m_RUAPacketSize >= VIDEO_FEED_LIMIT && end <= (uint64_t(1) << 32))
        return true;
    PLAYER_ERR_SPLIT(
        LOG_ERR, __func__,
        logText("Unusable DMA pool: %d slots of %d bytes at %p; need at least %d slots of %d bytes below 4 GiB.\n",
                player.decoder.m_RUAPacketCount, player.decoder.m_RUAPacketSize,
                static_cast<void*>(player.decoder.dmaBase), int(DMA_SLOTS_NEEDED), int(VIDEO_FEED_LIMIT)),
        logText("Unusable DMA pool: %d slots of %d bytes.", player.decoder.m_RUAPacketCount,
                player.decoder.m_RUAPacketSize));
    return false;
}

RUA_HANDLE initDecoder(bool pal, bool tv, int volume)
{
    // Stored before anything else because setPictureWindow below picks its parameter name and
    // default height from it.
    player.decoder.pal = pal;
    RUA_HANDLE handle = RUA_OpenDevice(0, 1);
    if (!handle)
        return nullptr;

    selectOutput(handle, pal, tv);
    copyOutputGeometry(handle);
    setPictureWindow(handle);
    setProperty(handle, RUA_SET_DISPLAY, RUA_DISPLAY_SCALING, RUA_SCALING_DEFAULT);
    setProperty(handle, RUA_SET_AUDIO, RUA_AUDIO_VOLUME_LEFT, volume);
    setProperty(handle, RUA_SET_AUDIO, RUA_AUDIO_VOLUME_RIGHT, volume);
    RUA_DECODER_STREAMSTOP(handle, RUA_STREAMS_AV);
    setProperty(handle, RUA_SET_DECODER, RUA_DECODER_SYNC_MODE, 0);
    setProperty(handle, RUA_SET_AUDIO, RUA_AUDIO_OUTPUT_MODE, RUA_AUDIO_OUTPUT_STEREO);
    // A format found before the decoder was open could not be sent by announceFormat, which needs
    // the handle, so the rate is passed on here. A format found later is sent from there.
    if (player.audio.present)
        setProperty(handle, RUA_SET_AUDIO, RUA_AUDIO_SAMPLE_RATE, player.audio.sampleRate);

    readDmaLayout(handle);
    if (!dmaPoolUsable()) {
        // The slot flags are not allocated yet, so the device is all there is to give back.
        RUA_ReleaseDevice(handle);
        return nullptr;
    }
    // One flag per slot. Each is stored explicitly because, before C++20, new[] leaves
    // default-constructed atomics without a defined value.
    player.decoder.dmaSlotInUse = new std::atomic<uint8_t>[player.decoder.m_RUAPacketCount];
    for (int32_t slot = 0; slot < player.decoder.m_RUAPacketCount; ++slot)
        player.decoder.dmaSlotInUse[slot].store(0);

    // Playing is requested last, once the pool has passed and its flags are cleared.
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    return handle;
}

// Clamps instead of cutting off high bits where long is wider than 32 bits: "3000000000" becomes
// 2147483647. Text without digits gives 0.
static int32_t windowField(const char* text)
{
    long value = strtol(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

// Without a configured value nothing is sent, and the decoder's picture window stays as it is.
void setPictureWindow(RUA_HANDLE handle)
{
    const char* key = player.decoder.pal ? "Decoder.Picture.PAL" : "Decoder.Picture.NTSC";
    char value[PARAM_VALUE_BYTES] = {};
    if (!getParamString(0, key, value, sizeof value))
        return;
    // strtok_r needs a terminated string, so the last byte is forced to zero however full the
    // buffer is.
    value[sizeof value - 1] = '\0';

    // Fields missing at the end keep these full-picture defaults: "10,20" in PAL gives 10, 20,
    // 720, 576. strtok_r skips empty fields, so "10,,700" puts 700 in the second place, not the
    // third. Fields beyond the window's size are ignored.
    int32_t window[RUA_WINDOW_WORDS] = {0, 0, 720, player.decoder.pal ? 576 : 480};
    char* rest = nullptr;
    int field = 0;
    for (char* text = strtok_r(value, ",", &rest); text && field < RUA_WINDOW_WORDS;
         text = strtok_r(nullptr, ",", &rest))
        window[field++] = windowField(text);
    RUA_DECODER_SET_PROPERTY(handle, RUA_SET_DISPLAY, RUA_DISPLAY_PICTURE_WINDOW, sizeof window, window);
}

int32_t queryDecoderCounter(RuaDisplayProperty id)
{
    int32_t value = 0;
    if (player.decoder.handle)
        RUA_DECODER_GET_PROPERTY(player.decoder.handle, RUA_SET_DISPLAY, id, sizeof value, &value);
    return value;
}

void queryFifoStatus(int32_t status[RUA_FIFO_STATUS_WORDS])
{
    // The parameter is really a pointer, so the size is worked out from the word count; sizeof
    // status would give only the pointer's size.
    memset(status, 0, RUA_FIFO_STATUS_WORDS * sizeof status[0]);
    if (!player.decoder.handle)
        return;
    // The array carries the request in as well as the answer out, so this word must be set after
    // the clearing and before the call.
    status[RUA_FIFO_REQUEST] = RUA_FIFO_STATUS_REQUEST;
    RUA_DECODER_GET_PROPERTY(player.decoder.handle, RUA_SET_DECODER, RUA_DECODER_FIFO_STATUS,
                             RUA_FIFO_STATUS_WORDS * sizeof status[0], status);
}

void queryKernelCounters(int32_t counters[RUA_COUNTER_WORDS])
{
    // Cleared first, so the caller gets zeros rather than stale values when there is no handle.
    // The request's result is not passed on.
    memset(counters, 0, RUA_COUNTER_WORDS * sizeof counters[0]);
    if (player.decoder.handle)
        queryKernelProperty(player.decoder.handle, RUA_KERNEL_COUNTERS, RUA_COUNTER_WORDS * sizeof counters[0],
                            counters);
}
