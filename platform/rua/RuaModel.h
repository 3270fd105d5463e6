// The stand-in decoder's model: fed buffers are copied into bounded input
// FIFOs; a model thread cuts the video into pictures, decodes them into two
// frame stores (the anchor held back for reordering plus one ready for
// display), shows one picture per display tick against a 90 kHz presentation
// clock, and plays audio frames back to back, each frame with a timestamp
// setting the clock. Also the call trace's entry.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "RuaDevice.h"

// Model (RuaModel.cpp). All but the thread body run with m_mutex held.
void* ruaModelThread(void* device);
void ruaFifoReset(RuaInputFifo& fifo);
uint32_t ruaFifoFill(const RuaInputFifo& fifo);
bool ruaFifoPush(RuaInputFifo& fifo, const uint8_t* bytes, uint32_t size, bool hasPts, int64_t pts);
// After an accepted or refused feed: wakes the model when it waits for data.
void ruaNoteFeed(RUA_Device* dev, uint32_t stream);
void ruaStopVideo(RUA_Device* dev);
void ruaStopAudio(RUA_Device* dev);
void ruaRaiseEvents(RUA_Device* dev, uint32_t events);
// The condition a waiter for the events of mask sleeps on.
pthread_cond_t* ruaEventCond(RUA_Device* dev, uint32_t mask);
int ruaPicturesWaiting(const RUA_Device* dev);
uint32_t ruaAudioFramesWaiting(const RUA_Device* dev);

// Trace (RuaTrace.cpp).
void ruaTraceCall(const char* operation, uint32_t set, uint32_t id, uint32_t size, const void* value,
                  uint32_t valueBytes, int result);
