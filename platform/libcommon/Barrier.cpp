// Start-up barriers with the supervising process. Without a supervisor every
// barrier passes at once. With ZENDRO_SUPERVISOR naming a UNIX stream socket,
// each barrier sends the line "barrier <id> <NAME>\n" and passes when the
// supervisor answers with any line (or closes the connection).
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon.h"

static int supervisorSocket = -1;
static pthread_mutex_t barrierMutex = PTHREAD_MUTEX_INITIALIZER;

static const char* barrierName(int id)
{
    switch (id) {
    case BARRIER_LAUNCHED:
        return "LAUNCHED";
    case BARRIER_SWITCHED:
        return "SWITCHED";
    default:
        return "UNKNOWN";
    }
}

void initBarrier()
{
    const char* path = getenv("ZENDRO_SUPERVISOR");
    if (!path || !*path || supervisorSocket >= 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        logmsg(LOG_ERR, "Supervisor socket path too long: %s", path);
        return;
    }
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        logmsg(LOG_ERR, "Cannot reach supervisor at %s: %s; barriers pass at once", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    supervisorSocket = fd;
}

// Reads up to and including the next newline; false when the supervisor is gone.
static bool readAnswerLine(int fd)
{
    for (;;) {
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
    }
}

void barrier(int id)
{
    pthread_mutex_lock(&barrierMutex);
    if (supervisorSocket >= 0) {
        char line[64];
        int length = snprintf(line, sizeof line, "barrier %d %s\n", id, barrierName(id));
        bool passed = send(supervisorSocket, line, length, MSG_NOSIGNAL) == length && readAnswerLine(supervisorSocket);
        if (!passed) {
            logmsg(LOG_ERR, "Supervisor connection lost at barrier %d; barriers pass at once", id);
            close(supervisorSocket);
            supervisorSocket = -1;
        }
    }
    pthread_mutex_unlock(&barrierMutex);
}
