// DMA slots of the two feeders; feeder threads.
#pragma once

#include <cstdint>

#include "rua.h"

// Fixed slot ranges of the two feeders; the pool needs at least DMA_SLOTS_NEEDED slots.
enum {
    VIDEO_FIRST_SLOT = 0,
    VIDEO_LAST_SLOT = 13,
    AUDIO_FIRST_SLOT = 14,
    AUDIO_LAST_SLOT = 15,
    DMA_SLOTS_NEEDED = AUDIO_LAST_SLOT + 1,
};

uint8_t* acquireDmaSlot(int stream);
bool reclaimDmaSlots(RUA_HANDLE handle);
