#pragma once

#include <cstdint>

#include "rua.h"

// Opens and configures the decoder; null when the device cannot be opened or
// its DMA pool cannot carry the feeders' slot ranges.
RUA_HANDLE initDecoder(bool pal, bool tv, int volume);
void setPictureWindow(RUA_HANDLE handle);

// RUA_KERNEL_GET_PROPERTY with the request {id, size, data}.
int queryKernelProperty(RUA_HANDLE handle, int32_t id, int32_t size, void* data);

// Status queries on decoderHandle. With no decoder open nothing is asked and
// every value reads as 0.
int32_t queryDecoderCounter(uint32_t set, uint32_t id);
// The 28-byte FIFO status record (14, 14): word 6 bytes waiting in the video input.
enum { FIFO_STATUS_WORDS = 7 };
void queryFifoStatus(int32_t status[FIFO_STATUS_WORDS]);
// Kernel property 13854, 16 bytes: four 32-bit counters.
enum { KERNEL_COUNTER_WORDS = 4 };
void queryKernelCounters(int32_t counters[KERNEL_COUNTER_WORDS]);
