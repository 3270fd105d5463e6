// Client of the on-screen display process: fixed-size events posted to its
// System V message queue.
#pragma once

#include <cstdint>

// Path whose ftok key names the display queue. ZENDRO_OSD_KEYFILE overrides
// it, so that test runs cannot disturb each other.
#define OSD_KEY_PATH "/var/tmp/osd.ipc"
const char* osdKeyPath();

enum OSDEventType {
    OSD_INIT_GENLOCK = 2,
    OSD_FORCE_GENLOCK = 3,
    OSD_REQUEST_GENLOCK = 4,
    OSD_PRINTF = 5,
    OSD_CLEAR = 6,
    OSD_CLEAR_ALL = 7,
    OSD_SET_PAL = 8,
    OSD_SET_NTSC = 9,
    OSD_BLANK = 10,
    OSD_ENABLE_LOGO = 11,
};

enum { OSD_TEXT_MAX = 80, OSD_EVENT_PAYLOAD = 96 };

struct OSDEvent {
    int32_t m_type;
    int32_t m_arg1;
    int32_t m_arg2;
    char m_text[88];
};
static_assert(sizeof(OSDEvent) == 100, "OSD event is 100 bytes");

// What goes through the queue: the kernel takes the type word as a long, so
// on a 64-bit host the event's 32-bit type is widened and the 96 bytes after
// it follow unchanged.
struct OSDQueueMessage {
    long m_type;
    char m_payload[OSD_EVENT_PAYLOAD];
};

// Identifier of the display queue; -1 while not open.
extern int osdQueueId;

bool initEventQueue();
bool sendEvent(OSDEvent* event);

bool initGenlock();
bool forceGenlock();
bool requestGenlock();
bool osdPrintf(int x, int y, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool osdClear(int n);
bool osdClearAll();
bool osdSetPAL();
bool osdSetNTSC();
bool osdBlank();
bool osdEnableLogo(int n);
