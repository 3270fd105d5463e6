// Removes a folder with everything in it: how tests and benchmarks clean up
// the temporary folders they made.
#pragma once

#include <string>

void removeFolder(const std::string& path);
