// Client of the on-screen display process: events posted to its message
// queue without waiting, a full queue dropping them. Any thread of the player.
#include "OSD.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon.h"

static const char* OSD_SOURCE = "../common/OSD.cpp";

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
        logmsg(LOG_ERR, "Failed to ftok() in %s:%s()\n", OSD_SOURCE, "initEventQueue");
        return false;
    }
    int id = msgget(key, 0666);
    __atomic_store_n(&osdQueueId, id, __ATOMIC_RELAXED);
    if (id == -1) {
        logmsg(LOG_ERR, "Failed to msgget() in %s:%s()\n", OSD_SOURCE, "initEventQueue");
        return false;
    }
    return true;
}

// Events dropped on a full queue since the last one that went in.
static int droppedEvents = 0;

// A display process that stopped reading must not hold up the sender: a full
// queue drops the event, with one line at the first drop of a run.
static void dropOnFullQueue(int type)
{
    if (__atomic_fetch_add(&droppedEvents, 1, __ATOMIC_RELAXED) == 0)
        logmsg(LOG_ERR, "Display queue full in %s:%s(): dropping events (first of type %d)\n", OSD_SOURCE,
               "sendEvent", type);
}

static void noteAccepted()
{
    int dropped = __atomic_exchange_n(&droppedEvents, 0, __ATOMIC_RELAXED);
    if (dropped > 0)
        logmsg(LOG_ERR, "Display queue takes events again in %s:%s(): %d dropped\n", OSD_SOURCE, "sendEvent",
               dropped);
}

bool sendEvent(OSDEvent* event)
{
    if (__atomic_load_n(&osdQueueId, __ATOMIC_RELAXED) == -1 && !initEventQueue())
        return false;
    OSDQueueMessage message;
    message.m_type = event->m_type;
    memcpy(message.m_payload, reinterpret_cast<const char*>(event) + offsetof(OSDEvent, m_arg1), OSD_EVENT_PAYLOAD);
    for (;;) {
        int queue = __atomic_load_n(&osdQueueId, __ATOMIC_RELAXED);
        if (msgsnd(queue, &message, OSD_EVENT_PAYLOAD, IPC_NOWAIT) == 0) {
            noteAccepted();
            return true;
        }
        int error = errno;
        if (error == EINTR && isRunning())
            continue;
        if (error == EAGAIN) {
            dropOnFullQueue(event->m_type);
            return false;
        }
        logmsg(LOG_ERR, "Failed to msgsnd() in %s:%s() (%d %s)\n", OSD_SOURCE, "sendEvent", error,
               strerror(error));
        // A removed queue: a restarted display process makes a new one, which
        // the next event looks up.
        if (error == EIDRM || error == EINVAL)
            __atomic_compare_exchange_n(&osdQueueId, &queue, -1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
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
