// Removes a folder tree, deepest entries first, without following links.
#include "RemoveFolder.h"

#include <ftw.h>

#include <cstdio>

static int removeEntry(const char* path, const struct stat*, int, FTW*)
{
    return remove(path);
}

void removeFolder(const std::string& path)
{
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
