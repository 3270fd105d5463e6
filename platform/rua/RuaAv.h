// The stand-in's picture and sound back-end: what the model decides to show
// and play is decoded in software and written out (a window, SDL sound, a
// YUV4MPEG2 file, PNG snapshots, a WAV file), chosen by ZENDRO_DECODER_VIDEO
// and ZENDRO_DECODER_AUDIO. The model thread calls the hooks below with the
// device mutex held; they copy into fixed rings and wake the back-end's own
// thread, which decodes and writes, so the model's clock never waits for it.
// Built without the libraries, the hooks do nothing and open returns null.
#pragma once

#include <cstdint>
#include <cstdio>

struct RuaAv;
struct RuaInputFifo;

// Null when both outputs are "none" (or the back-end is not built in).
RuaAv* ruaAvOpen();
// Drains what is queued, stops the thread and closes the outputs; the
// counters stay for the summary until ruaAvDelete.
void ruaAvClose(RuaAv* av);
void ruaAvDelete(RuaAv* av);
// Lines appended to the decoder summary.
void ruaAvSummary(const RuaAv* av, FILE* out);

// The coded picture `serial` occupies [from, to) of the video FIFO (with the
// headers before it); sequenceEnd: a sequence end code follows it.
void ruaAvPicture(RuaAv* av, const RuaInputFifo& fifo, uint64_t from, uint64_t to, uint32_t serial,
                  bool sequenceEnd);
// A display refresh at atUs (CLOCK_MONOTONIC): picture `serial` shown, or the
// last one kept on screen.
void ruaAvShow(RuaAv* av, uint32_t serial, double atUs);
void ruaAvRepeat(RuaAv* av, double atUs);
// Picture `serial` was decoded and will never be shown.
void ruaAvDrop(RuaAv* av, uint32_t serial);
// The audio frame at [from, from + length) of the audio FIFO starts playing.
void ruaAvAudioFrame(RuaAv* av, const RuaInputFifo& fifo, uint64_t from, uint32_t length);
// The stream was stopped: its decoder starts afresh.
void ruaAvFlush(RuaAv* av, bool video);
