// Command lines of both variants; main thread, at start-up.
#pragma once

#include <cstdint>

// The command line's settings. Written by the main thread while parsing,
// before any other thread starts; read-only afterwards, by every piece.
struct ConfigState {
    bool multicastMode = false;
    bool outputTV = true;
    bool modePAL = true;
    bool verbose = false;
    int32_t reportInterval = 30000;
    int32_t statusId = 0;
    bool disconnectAfterImageInformation = false;
    char* userName = nullptr;
    char* password = nullptr;
    char* serverName = nullptr;
    uint16_t serverPort = 80;
    char* videoGroup = nullptr;
    char* audioGroup = nullptr;
    uint16_t videoPort = 0;
    uint16_t audioPort = 0;
    char* urlSuffix = nullptr;
    // zendro given a URL: the path and query it asks for (null: the encoder's own).
    char* requestPath = nullptr;
    int32_t decoderVolume = 50;
};

// The server argument may be a URL: zendro takes http://[user:password@]HOST[:PORT][/PATH][?QUERY],
// quillet udp://[@]GROUP:PORT or rtp://[@]GROUP:PORT in place of its first two arguments.
// Parse the arguments of each variant into the player state. False on -h and
// on every rejection: the caller prints the usage and ends with exit code 13.
// Nothing is printed here.
bool parseUnicastOptions(int argc, char** argv);
bool parseMulticastOptions(int argc, char** argv);
void printUnicastUsage();
void printMulticastUsage();
