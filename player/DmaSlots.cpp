#include "DmaSlots.h"

uint8_t* acquireDmaSlot(int) { return nullptr; }
bool reclaimDmaSlots(RUA_HANDLE) { return false; }
