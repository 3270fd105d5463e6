// Reads the status values, semaphores and LEDs the support library wrote.
#include "StatusFiles.h"

#include <sys/stat.h>

#include <cstdlib>

#include "Process.h"

// Points ZENDRO_STATUS_DIR at a fresh folder, which processes started afterwards inherit, and
// reads records back as files below it.
std::string usePrivateStatusDir()
{
    std::string dir = makeTempDir("status");
    setenv("ZENDRO_STATUS_DIR", dir.c_str(), 1);
    return dir;
}

std::string readStatusRecord(const std::string& folder, const std::string& name)
{
    const char* dir = getenv("ZENDRO_STATUS_DIR");
    std::string path = std::string(dir ? dir : "") + "/" + folder + "/" + name;
    struct stat info;
    // readFile returns an empty string for missing and empty files alike, so stat tells them
    // apart.
    if (stat(path.c_str(), &info) != 0)
        return "(none)";
    return readFile(path);
}

std::string readStatus(int id, const std::string& key)
{
    return readStatusRecord(std::to_string(id), key);
}
