// The stand-in built without its picture and sound back-end: nothing is
// decoded and every hook does nothing.
#include "RuaAv.h"

RuaAv* ruaAvOpen()
{
    return nullptr;
}

void ruaAvClose(RuaAv*) {}
void ruaAvDelete(RuaAv*) {}
void ruaAvSummary(const RuaAv*, FILE*) {}
void ruaAvPicture(RuaAv*, const RuaInputFifo&, uint64_t, uint64_t, uint32_t, bool) {}
void ruaAvShow(RuaAv*, uint32_t, double) {}
void ruaAvRepeat(RuaAv*, double) {}
void ruaAvDrop(RuaAv*, uint32_t) {}
void ruaAvAudioFrame(RuaAv*, const RuaInputFifo&, uint64_t, uint32_t) {}
void ruaAvFlush(RuaAv*, bool) {}
