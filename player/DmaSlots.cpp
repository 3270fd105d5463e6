// The decoder's DMA slots: each feeder takes free slots of its own range and
// frees those the decoder lists as released. Video and audio feeder threads.
#include "DmaSlots.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "DecoderInit.h"
#include "PlayerState.h"
#include "libcommon.h"

enum : int64_t { RECLAIM_LOCK_USEC = 5000000 };
enum : uint32_t { RECLAIM_WAIT_TIMEOUT = 1000000 * RUA_WAIT_UNITS_PER_USEC };

uint8_t* acquireDmaSlot(int stream)
{
    int first = stream == 0 ? VIDEO_FIRST_SLOT : AUDIO_FIRST_SLOT;
    int last = stream == 0 ? VIDEO_LAST_SLOT : AUDIO_LAST_SLOT;
    for (int slot = first; slot <= last; ++slot) {
        // Only the feeder owning this range sets its bytes, so a free byte stays free until stored.
        if (player.decoder.dmaSlotInUse[slot].load() == 0) {
            player.decoder.dmaSlotInUse[slot].store(1);
            return player.decoder.dmaBase + int64_t(slot) * player.decoder.m_RUAPacketSize;
        }
    }
    return nullptr;
}

// Number of addresses listed as released; a failed query or an impossible
// count lists nothing.
static int32_t readReleasedList(RUA_HANDLE handle, RUA_ReleasedList& list)
{
    memset(&list, 0, sizeof list);
    if (queryKernelProperty(handle, RUA_KERNEL_RELEASED_BUFFERS, sizeof list, &list) != 0)
        return 0;
    if (list.m_count > RUA_RELEASED_LIST_MAX) {
        PLAYER_ERR(LOG_ERR, __func__, "Released buffer list claims %d entries; skipped.", list.m_count);
        return 0;
    }
    return list.m_count;
}

// Slot number of a listed address, or -1 when it is not the start of a slot of the table.
static int32_t slotOfAddress(uint32_t address)
{
    int64_t offset = int64_t(address) - int64_t(uintptr_t(player.decoder.dmaBase));
    int64_t tableBytes = int64_t(player.decoder.m_RUAPacketCount) * player.decoder.m_RUAPacketSize;
    if (offset < 0 || offset >= tableBytes || offset % player.decoder.m_RUAPacketSize != 0)
        return -1;
    return int32_t(offset / player.decoder.m_RUAPacketSize);
}

static void freeListedSlots(const RUA_ReleasedList& list)
{
    for (int32_t i = 0; i < list.m_count; ++i) {
        int32_t slot = slotOfAddress(list.m_address[i]);
        if (slot < 0) {
            PLAYER_ERR(LOG_ERR, __func__, "Released buffer 0x%08x is not a DMA slot; skipped.", list.m_address[i]);
            continue;
        }
        if (player.decoder.dmaSlotInUse[slot].exchange(0) == 0) {
            PLAYER_ERR_SPLIT(LOG_ERR, __func__, logText("Inconsistent (should be in use)\n"),
                             logText("DMA Slot inconsistancy. Slot %d should be in use but is not.", slot));
        }
    }
}

bool reclaimDmaSlots(RUA_HANDLE handle)
{
    pthread_mutex_lock(&player.decoder.dmaSlotMutex);
    int64_t start = gettimeusec();
    for (;;) {
        RUA_ReleasedList list;
        if (readReleasedList(handle, list) > 0) {
            freeListedSlots(list);
            pthread_mutex_unlock(&player.decoder.dmaSlotMutex);
            return true;
        }
        uint32_t mask = RUA_EVENT_BUFFER_RELEASED;
        RUA_DECODER_WAIT(handle, RECLAIM_WAIT_TIMEOUT, &mask);
        if (gettimeusec() - start > RECLAIM_LOCK_USEC) {
            syslog(LOG_ERR, "Player lock detected, bailing out.");
            pthread_mutex_unlock(&player.decoder.dmaSlotMutex);
            return false;
        }
    }
}
