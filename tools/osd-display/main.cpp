// Stands in for the box's display process: owns the display queue and prints
// every event it receives as one line, until SIGINT or SIGTERM, when it
// removes the queue.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "OSD.h"

static volatile sig_atomic_t stopRequested = 0;
static volatile sig_atomic_t queueId = -1;

// Removing the queue here also ends a receive that the signal would miss
// when it lands just before the receive starts.
static void onStop(int)
{
    stopRequested = 1;
    msgctl(queueId, IPC_RMID, nullptr);
}

static const char* eventName(long type)
{
    switch (type) {
    case OSD_INIT_GENLOCK: return "initGenlock";
    case OSD_FORCE_GENLOCK: return "forceGenlock";
    case OSD_REQUEST_GENLOCK: return "requestGenlock";
    case OSD_PRINTF: return "osdPrintf";
    case OSD_CLEAR: return "osdClear";
    case OSD_CLEAR_ALL: return "osdClearAll";
    case OSD_SET_PAL: return "osdSetPAL";
    case OSD_SET_NTSC: return "osdSetNTSC";
    case OSD_BLANK: return "osdBlank";
    case OSD_ENABLE_LOGO: return "osdEnableLogo";
    default: return "unknown";
    }
}

// "<type> <name>" then the fields the kind carries: osdPrintf x=.. y=.. text="..",
// osdClear and osdEnableLogo n=..; unknown kinds show every field.
static void printEvent(const OSDQueueMessage& message, size_t received)
{
    OSDEvent event;
    memset(&event, 0, sizeof event);
    memcpy(reinterpret_cast<char*>(&event) + offsetof(OSDEvent, m_arg1), message.m_payload, received);
    char text[sizeof event.m_text];
    size_t length = strnlen(event.m_text, sizeof event.m_text);
    for (size_t i = 0; i < length; ++i)
        text[i] = isprint((unsigned char)event.m_text[i]) ? event.m_text[i] : '?';
    text[length] = '\0';

    printf("%ld %s", message.m_type, eventName(message.m_type));
    switch (message.m_type) {
    case OSD_PRINTF:
        printf(" x=%d y=%d text=\"%s\"", event.m_arg1, event.m_arg2, text);
        break;
    case OSD_CLEAR:
    case OSD_ENABLE_LOGO:
        printf(" n=%d", event.m_arg1);
        break;
    case OSD_INIT_GENLOCK:
    case OSD_FORCE_GENLOCK:
    case OSD_REQUEST_GENLOCK:
    case OSD_CLEAR_ALL:
    case OSD_SET_PAL:
    case OSD_SET_NTSC:
    case OSD_BLANK:
        break;
    default:
        printf(" arg1=%d arg2=%d text=\"%s\"", event.m_arg1, event.m_arg2, text);
    }
    printf("\n");
    fflush(stdout);
}

int main()
{
    const char* path = osdKeyPath();
    int fd = open(path, O_RDONLY | O_CREAT, 0666);
    if (fd < 0) {
        fprintf(stderr, "osd-display: cannot create %s: %s\n", path, strerror(errno));
        return 1;
    }
    close(fd);
    key_t key = ftok(path, 1);
    int queue = key == -1 ? -1 : msgget(key, IPC_CREAT | 0666);
    if (queue == -1) {
        fprintf(stderr, "osd-display: cannot create the queue for %s: %s\n", path, strerror(errno));
        return 1;
    }

    queueId = queue;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStop;  // no SA_RESTART: the receive returns on a signal
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    printf("osd-display: queue %d for %s\n", queue, path);
    fflush(stdout);
    while (!stopRequested) {
        OSDQueueMessage message;
        ssize_t received = msgrcv(queue, &message, sizeof message.m_payload, 0, MSG_NOERROR);
        if (received >= 0) {
            printEvent(message, size_t(received));
            continue;
        }
        if (errno == EINTR || stopRequested)
            continue;
        fprintf(stderr, "osd-display: receive failed: %s\n", strerror(errno));
        break;
    }
    msgctl(queue, IPC_RMID, nullptr);
    printf("osd-display: queue removed\n");
    fflush(stdout);
    return stopRequested ? 0 : 1;
}
