#pragma once

#include <cstdint>

#include "rua.h"

uint8_t* acquireDmaSlot(int stream);
bool reclaimDmaSlots(RUA_HANDLE handle);
