// Where the back-end's decoded pictures and sound go. Every function runs on
// the back-end thread (RuaAv.cpp), which also owns the window.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

enum RuaVideoKind { RUA_VIDEO_NONE, RUA_VIDEO_WINDOW, RUA_VIDEO_Y4M, RUA_VIDEO_PNG };
enum RuaAudioKind { RUA_AUDIO_NONE, RUA_AUDIO_SDL, RUA_AUDIO_WAV };

struct RuaVideoOutput {
    RuaVideoKind m_kind;
    char m_path[512];
    char m_format[16];  // "MPEG-1" or "MPEG-2", for the window title
    int m_width;        // of the pictures in the file or the window
    int m_height;
    FILE* m_y4m;
    // PNG snapshots
    int m_snapshots;
    double m_nextSnapshotUs;
    SwsContext* m_scaler;
    AVCodecContext* m_png;
    AVFrame* m_rgb;
    AVPacket* m_packet;
    // window
    SDL_Window* m_window;
    SDL_Renderer* m_renderer;
    SDL_Texture* m_texture;
    bool m_closeAsked;
};

struct RuaAudioOutput {
    RuaAudioKind m_kind;
    char m_path[512];
    FILE* m_wav;
    uint32_t m_dataBytes;
    int m_rate;
    int m_channels;
    SDL_AudioDeviceID m_device;
};

// Parses ZENDRO_DECODER_VIDEO / ZENDRO_DECODER_AUDIO (null or empty: a window
// and sound when $DISPLAY is set, nothing otherwise); false on a bad value.
bool ruaParseVideoOutput(const char* text, RuaVideoOutput& out);
bool ruaParseAudioOutput(const char* text, RuaAudioOutput& out);

// A picture presented at atUs for the first time, or again.
void ruaVideoShow(RuaVideoOutput& out, const AVFrame* frame, const AVCodecContext* codec, double atUs);
void ruaVideoRepeat(RuaVideoOutput& out, const AVFrame* frame);
// Handles the window's events; closing it ends the player as SIGINT does.
void ruaVideoPoll(RuaVideoOutput& out);
void ruaVideoClose(RuaVideoOutput& out);

// Decoded samples, interleaved 16-bit.
void ruaAudioPlay(RuaAudioOutput& out, const AVFrame* frame);
void ruaAudioClose(RuaAudioOutput& out);
