// Decoder set-up and status queries; input thread.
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
int32_t queryDecoderCounter(RuaDisplayProperty id);
void queryFifoStatus(int32_t status[RUA_FIFO_STATUS_WORDS]);
void queryKernelCounters(int32_t counters[RUA_COUNTER_WORDS]);
