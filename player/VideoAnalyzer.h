// Video unit analysis; input thread.
#pragma once

#include <cstdint>

void handleVideoUnit(unsigned char* unit, uint16_t length);
void handleUserData(unsigned char* unit, uint16_t length);
