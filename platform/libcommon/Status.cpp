// Status values, the box semaphore and the front-panel LEDs, realised as
// small files under one folder so that a supervisor, a test or a person can
// read them: <dir>/<id>/<key>, <dir>/semaphore/<id>, <dir>/led/<led>.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon.h"

static const char* DEFAULT_STATUS_DIR = "/tmp/zendro-status";

static pthread_mutex_t semaphoreMutex = PTHREAD_MUTEX_INITIALIZER;

static const char* statusDir()
{
    const char* dir = getenv("ZENDRO_STATUS_DIR");
    return dir && *dir ? dir : DEFAULT_STATUS_DIR;
}

// mkdir -p of path (modified in place while walking, restored on return).
static bool makeFolders(char* path)
{
    for (char* slash = strchr(path + 1, '/');; slash = strchr(slash + 1, '/')) {
        if (slash)
            *slash = '\0';
        bool made = mkdir(path, 0755) == 0 || errno == EEXIST;
        if (!slash)
            return made;
        *slash = '/';
    }
}

// <status dir>/<folder>/<name>, creating the folders. False when the path
// does not fit or a folder cannot be made.
static bool recordPath(const char* folder, const char* name, char* path, size_t size)
{
    const char* dir = statusDir();
    int n = snprintf(path, size, "%s/%s", dir, folder);
    if (n < 0 || size_t(n) >= size || !makeFolders(path))
        return false;
    n = snprintf(path, size, "%s/%s/%s", dir, folder, name);
    if (n < 0 || size_t(n) >= size || strchr(name, '/'))
        return false;
    return true;
}

// Replaces the file at path by text in one step: readers see the old or the
// new value, never a part.
static void replaceFile(const char* path, const char* text)
{
    char temp[PATH_MAX];
    int n = snprintf(temp, sizeof temp, "%s.tmp.%d.%lu", path, int(getpid()), (unsigned long)pthread_self());
    if (n < 0 || size_t(n) >= sizeof temp)
        return;
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        syslog(LOG_WARNING, "status: cannot create %s: %s", temp, strerror(errno));
        return;
    }
    bool written = writeFD(fd, text, int(strlen(text))) != 0;
    if (close(fd) != 0 || !written || rename(temp, path) != 0) {
        syslog(LOG_WARNING, "status: cannot write %s: %s", path, strerror(errno));
        unlink(temp);
    }
}

static void writeRecord(const char* folder, const char* name, const char* text)
{
    char path[PATH_MAX];
    if (!recordPath(folder, name, path, sizeof path)) {
        syslog(LOG_WARNING, "status: no place for %s/%s under %s", folder, name, statusDir());
        return;
    }
    replaceFile(path, text);
}

void status(int id, std::string key, const char* value)
{
    char folder[16];
    snprintf(folder, sizeof folder, "%d", id);
    writeRecord(folder, key.c_str(), value ? value : "");
}

void status(int id, std::string key, int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    status(id, key, text);
}

void semaphoreIncrease(int id)
{
    char name[16];
    snprintf(name, sizeof name, "%d", id);
    char path[PATH_MAX];
    if (!recordPath("semaphore", name, path, sizeof path))
        return;
    pthread_mutex_lock(&semaphoreMutex);
    long count = 0;
    if (FILE* file = fopen(path, "r")) {
        if (fscanf(file, "%ld", &count) != 1)
            count = 0;
        fclose(file);
    }
    char text[24];
    snprintf(text, sizeof text, "%ld", count + 1);
    replaceFile(path, text);
    pthread_mutex_unlock(&semaphoreMutex);
}

void set_led(int led, int a, int b)
{
    char name[16];
    char text[32];
    snprintf(name, sizeof name, "%d", led);
    snprintf(text, sizeof text, "%d %d", a, b);
    writeRecord("led", name, text);
}
