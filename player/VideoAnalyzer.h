#pragma once

#include <cstdint>

// Start-code values of the video elementary stream that the analysis reads.
enum : unsigned char {
    PICTURE_START = 0x00,
    USER_DATA_START = 0xB2,
    SEQUENCE_HEADER = 0xB3,
    EXTENSION_START = 0xB5,
    GROUP_START = 0xB8,
};

void handleVideoUnit(unsigned char* unit, uint16_t length);
void handleUserData(unsigned char* unit, uint16_t length);
