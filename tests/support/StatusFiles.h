// Status values, semaphore and LEDs of the support library land in files
// under ZENDRO_STATUS_DIR; tests point it at a folder of their own.
#pragma once

#include <string>

// Makes a fresh folder, sets ZENDRO_STATUS_DIR to it and returns it.
std::string usePrivateStatusDir();
// Text of a status value of the given id, or "(none)" when it was never published.
std::string readStatus(int id, const std::string& key);
// Contents of <dir>/<folder>/<name>, e.g. ("semaphore", "2001"), or "(none)".
std::string readStatusRecord(const std::string& folder, const std::string& name);
