#include "OSD.h"

int osdQueueId = -1;
const char* osdKeyPath() { return OSD_KEY_PATH; }
bool initEventQueue() { return false; }
bool sendEvent(OSDEvent*) { return false; }
bool initGenlock() { return false; }
bool forceGenlock() { return false; }
bool requestGenlock() { return false; }
bool osdPrintf(int, int, const char*, ...) { return false; }
bool osdClear(int) { return false; }
bool osdClearAll() { return false; }
bool osdSetPAL() { return false; }
bool osdSetNTSC() { return false; }
bool osdBlank() { return false; }
bool osdEnableLogo(int) { return false; }
