#include "OSD.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon.h"

static const char* OSD_SOURCE = "../common/OSD.cpp";
static const int LOG_LEVEL_ERROR = 3;

// Written by whichever thread first opens the queue; read by every sender.
int osdQueueId = -1;

const char* osdKeyPath()
{
    const char* path = getenv("ZENDRO_OSD_KEYFILE");
    return path && *path ? path : OSD_KEY_PATH;
}

bool initEventQueue()
{
    key_t key = ftok(osdKeyPath(), 1);
    if (key == -1) {
        logmsg(LOG_LEVEL_ERROR, "Failed to ftok() in %s:%s()\n", OSD_SOURCE, "initEventQueue");
        return false;
    }
    int id = msgget(key, 0666);
    __atomic_store_n(&osdQueueId, id, __ATOMIC_RELAXED);
    if (id == -1) {
        logmsg(LOG_LEVEL_ERROR, "Failed to msgget() in %s:%s()\n", OSD_SOURCE, "initEventQueue");
        return false;
    }
    return true;
}

bool sendEvent(OSDEvent* event)
{
    if (__atomic_load_n(&osdQueueId, __ATOMIC_RELAXED) == -1 && !initEventQueue())
        return false;
    OSDQueueMessage message;
    message.m_type = event->m_type;
    memcpy(message.m_payload, reinterpret_cast<const char*>(event) + offsetof(OSDEvent, m_arg1), OSD_EVENT_PAYLOAD);
    for (;;) {
        if (msgsnd(__atomic_load_n(&osdQueueId, __ATOMIC_RELAXED), &message, OSD_EVENT_PAYLOAD, 0) == 0)
            return true;
        if (errno == EINTR)
            continue;
        int error = errno;
        logmsg(LOG_LEVEL_ERROR, "Failed to msgsnd() in %s:%s() (%d %s)\n", OSD_SOURCE, "sendEvent", error,
               strerror(error));
        return false;
    }
}

static bool postEvent(int type, int arg1 = 0)
{
    OSDEvent event;
    memset(&event, 0, sizeof event);
    event.m_type = type;
    event.m_arg1 = arg1;
    return sendEvent(&event);
}

bool initGenlock()
{
    return postEvent(OSD_INIT_GENLOCK);
}

bool forceGenlock()
{
    return postEvent(OSD_FORCE_GENLOCK);
}

bool requestGenlock()
{
    return postEvent(OSD_REQUEST_GENLOCK);
}

bool osdPrintf(int x, int y, const char* format, ...)
{
    char scratch[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(scratch, sizeof scratch, format, args);
    va_end(args);
    OSDEvent event;
    memset(&event, 0, sizeof event);
    event.m_type = OSD_PRINTF;
    event.m_arg1 = x;
    event.m_arg2 = y;
    size_t length = strnlen(scratch, OSD_TEXT_MAX);
    memcpy(event.m_text, scratch, length);
    return sendEvent(&event);
}

bool osdClear(int n)
{
    return postEvent(OSD_CLEAR, n);
}

bool osdClearAll()
{
    return postEvent(OSD_CLEAR_ALL);
}

bool osdSetPAL()
{
    return postEvent(OSD_SET_PAL);
}

bool osdSetNTSC()
{
    return postEvent(OSD_SET_NTSC);
}

bool osdBlank()
{
    return postEvent(OSD_BLANK);
}

bool osdEnableLogo(int n)
{
    return postEvent(OSD_ENABLE_LOGO, n);
}
