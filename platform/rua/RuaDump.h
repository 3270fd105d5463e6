// The stand-in decoder's dump folder (RuaDump.cpp), written from the library
// calls and the model thread.
#pragma once

#include <cstdint>

#include "RuaDevice.h"

void ruaDumpOpen(RUA_Device* dev, const char* folder);
void ruaDumpFeed(RUA_Device* dev, uint32_t stream, uint32_t flags, const uint8_t* bytes, int32_t size, int64_t pts);
void ruaDumpShown(RUA_Device* dev, const char* what, const RuaDecodedPicture* picture, double atUs);
void ruaDumpPlayed(RUA_Device* dev, uint64_t offset, uint32_t length, double atUs);
void ruaDumpStopped(RUA_Device* dev, bool video);
void ruaDumpClose(RUA_Device* dev);
