// Decoder set-up and status queries; input thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "rua.h"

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

// The decoder and its DMA pool. The input thread opens and sets it up
// before the feeders start; afterwards the handle and the pool are read by
// every thread, and the slot flags are shared by the two feeders (each flag
// a single atomic byte, the search under dmaSlotMutex).
struct DecoderState {
    RUA_HANDLE handle = nullptr;
    bool pal = false;
    VgaTiming vgaTiming = {40298, 5000, 1024, 768, 1344, 8, 144, 168, 806, 3, 6, 29, 54160000, 0};
    uint8_t* dmaBase = nullptr;
    int32_t m_RUATotalSize = 0;
    int32_t m_RUAPacketSize = 0;
    int32_t m_RUAPacketCount = 0;
    std::atomic<uint8_t>* dmaSlotInUse = nullptr;
    pthread_mutex_t dmaSlotMutex = PTHREAD_MUTEX_INITIALIZER;
};

// Opens and configures the decoder; null when the device cannot be opened or
// its DMA pool cannot carry the feeders' slot ranges.
RUA_HANDLE initDecoder(bool pal, bool tv, int volume);
void setPictureWindow(RUA_HANDLE handle);

// RUA_KERNEL_GET_PROPERTY with the request {id, size, data}.
int queryKernelProperty(RUA_HANDLE handle, int32_t id, int32_t size, void* data);

// Status queries on decoderHandle. With no decoder open nothing is asked and
// every value reads as 0.
int32_t queryDecoderCounter(RuaDisplayProperty id);
void queryFifoStatus(int32_t status[RUA_FIFO_STATUS_WORDS]);
void queryKernelCounters(int32_t counters[RUA_COUNTER_WORDS]);
