// The outputs of the stand-in's back-end: a window and sound through SDL2, a
// YUV4MPEG2 file of every presented picture, PNG snapshots every few seconds,
// a WAV file of the sound played. Runs on the back-end thread.
#include "RuaAvOutput.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Measured on the model's presentation times, not on the time of writing.
const double SNAPSHOT_EVERY_US = 3000000;
const uint32_t WAV_HEADER_BYTES = 44;

// Decides the default outputs when no setting is given; an empty DISPLAY counts as none.
bool hasDisplay()
{
    const char* display = getenv("DISPLAY");
    return display && *display;
}

// "kind" or "kind:PATH" with a path; false when text does not start with kind.
bool takeKind(const char* text, const char* kind, bool withPath, char* path, size_t pathBytes)
{
    size_t length = strlen(kind);
    if (strncmp(text, kind, length) != 0)
        return false;
    // The whole text must match here: "window" is taken, "windows" is not. With a path,
    // "y4m:/tmp/a" gives "/tmp/a", while "y4m" and "y4m:" are refused. A refusal leaves path
    // untouched, so the kinds can be tried one after another.
    if (!withPath)
        return text[length] == '\0';
    if (text[length] != ':' || text[length + 1] == '\0')
        return false;
    snprintf(path, pathBytes, "%s", text + length + 1);
    return true;
}

// Picture width at the display aspect ratio (the height stays).
int displayWidth(const AVFrame* frame)
{
    AVRational sar = frame->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0)
        return frame->width;
    // Rounds an odd width up to an even one. 720 at 16:15 gives 768, which stays; 720 at 32:27
    // gives 853, which becomes 854. The product is taken in 64 bits so that it can't overflow.
    return (int)((int64_t)frame->width * sar.num / sar.den + 1) & ~1;
}

// ---- YUV4MPEG2 --------------------------------------------------------

void writeY4mHeader(RuaVideoOutput& out, const AVFrame* frame, const AVCodecContext* codec)
{
    // The file needs a rate even if the stream gave none; 25 is used then. Rate, aspect and
    // interlacing are those at the first picture, as the header is written once.
    AVRational rate = codec->framerate.num > 0 ? codec->framerate : AVRational{25, 1};
    AVRational sar = frame->sample_aspect_ratio;
    char interlace = !frame->interlaced_frame ? 'p' : frame->top_field_first ? 't' : 'b';
    fprintf(out.m_y4m, "YUV4MPEG2 W%d H%d F%d:%d I%c A%d:%d C420mpeg2\n", frame->width, frame->height, rate.num,
            rate.den, interlace, sar.num, sar.den);
}

// Pictures of another size or format than the header's are left out.
void writeY4mFrame(RuaVideoOutput& out, const AVFrame* frame)
{
    // The header promises one size and 4:2:0 for the whole file, and a frame has no length of its
    // own, so a picture of another size would shift everything after it.
    if (frame->format != AV_PIX_FMT_YUV420P || frame->width != out.m_width || frame->height != out.m_height)
        return;
    fputs("FRAME\n", out.m_y4m);
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes have half the size, rounded up: a width of 353 gives 177. At 720x576 a
        // frame is 414720 + 2 * 103680 = 622080 bytes.
        int width = plane ? (frame->width + 1) / 2 : frame->width;
        int height = plane ? (frame->height + 1) / 2 : frame->height;
        for (int row = 0; row < height; ++row)
            fwrite(frame->data[plane] + (ptrdiff_t)row * frame->linesize[plane], 1, width, out.m_y4m);
    }
}

// The file is opened at the first picture, since the header needs its size. If that fails the kind
// becomes none, so the error is printed once and not for every picture.
void showY4m(RuaVideoOutput& out, const AVFrame* frame, const AVCodecContext* codec)
{
    if (!out.m_y4m) {
        out.m_y4m = fopen(out.m_path, "wb");
        if (!out.m_y4m) {
            fprintf(stderr, "rua: cannot write %s: %s\n", out.m_path, strerror(errno));
            out.m_kind = RUA_VIDEO_NONE;
            return;
        }
        writeY4mHeader(out, frame, codec);
        out.m_width = frame->width;
        out.m_height = frame->height;
    }
    writeY4mFrame(out, frame);
}

// ---- PNG snapshots ----------------------------------------------------

bool openPngEncoder(RuaVideoOutput& out, int width, int height)
{
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    out.m_png = png ? avcodec_alloc_context3(png) : nullptr;
    if (!out.m_png)
        return false;
    out.m_png->width = width;
    out.m_png->height = height;
    out.m_png->pix_fmt = AV_PIX_FMT_RGB24;
    out.m_png->time_base = AVRational{1, 25};
    out.m_rgb = av_frame_alloc();
    out.m_packet = av_packet_alloc();
    if (avcodec_open2(out.m_png, png, nullptr) < 0 || !out.m_rgb || !out.m_packet)
        return false;
    // av_frame_get_buffer works out the buffer from these three fields, so they must be set before
    // it.
    out.m_rgb->format = AV_PIX_FMT_RGB24;
    out.m_rgb->width = width;
    out.m_rgb->height = height;
    return av_frame_get_buffer(out.m_rgb, 0) >= 0;
}

void writePng(RuaVideoOutput& out, const AVFrame* frame)
{
    int width = displayWidth(frame);
    if (!out.m_png && !openPngEncoder(out, width, frame->height)) {
        fprintf(stderr, "rua: no PNG encoder; no snapshots\n");
        out.m_kind = RUA_VIDEO_NONE;
        return;
    }
    // Keeps the scaler while the picture's size and format stay the same and replaces it when they
    // change. The target is the size of the first snapshot, so later pictures of another size are
    // scaled to it.
    out.m_scaler = sws_getCachedContext(out.m_scaler, frame->width, frame->height, (AVPixelFormat)frame->format,
                                        out.m_rgb->width, out.m_rgb->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr,
                                        nullptr, nullptr);
    // The encoder may still hold a reference to the last snapshot's buffer; this gives m_rgb one
    // of its own before sws_scale writes into it.
    if (!out.m_scaler || av_frame_make_writable(out.m_rgb) < 0)
        return;
    sws_scale(out.m_scaler, frame->data, frame->linesize, 0, frame->height, out.m_rgb->data, out.m_rgb->linesize);
    if (avcodec_send_frame(out.m_png, out.m_rgb) < 0 || avcodec_receive_packet(out.m_png, out.m_packet) < 0)
        return;
    char path[600];
    // Counted up before use, so the first file is snapshot-001.png. The count rises once a picture
    // has been encoded, whether or not its file can then be opened.
    snprintf(path, sizeof path, "%s/snapshot-%03d.png", out.m_path, ++out.m_snapshots);
    FILE* file = fopen(path, "wb");
    if (!file) {
        fprintf(stderr, "rua: cannot write %s: %s; no more snapshots\n", path, strerror(errno));
        out.m_kind = RUA_VIDEO_NONE;
    } else {
        fwrite(out.m_packet->data, 1, out.m_packet->size, file);
        fclose(file);
        printf("rua: snapshot %s\n", path);
        fflush(stdout);
    }
    av_packet_unref(out.m_packet);
}

void showPng(RuaVideoOutput& out, const AVFrame* frame, double atUs)
{
    // The first picture is taken at once. After one at 10000000 us the next is due at 13000000: a
    // picture at 12960000 is passed over and one at 13000000 is written. Until a picture has been
    // encoded, m_snapshots is 0 and each new one is tried.
    if (out.m_snapshots && atUs < out.m_nextSnapshotUs)
        return;
    out.m_nextSnapshotUs = atUs + SNAPSHOT_EVERY_US;
    writePng(out, frame);
}

// ---- window -----------------------------------------------------------

// Opens the window, or fits it to pictures of a new size.
bool openWindow(RuaVideoOutput& out, const AVFrame* frame, const AVCodecContext* codec)
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return false;
    // Removes a window of the old size first. It has to come before the new window is made, as it
    // clears the pointers set below.
    ruaVideoClose(out);
    out.m_width = frame->width;
    out.m_height = frame->height;
    int width = displayWidth(frame);
    AVRational aspect;
    // Reduces the displayed size to the ratio in the title: 768x576 becomes 4:3 and 1024x576
    // becomes 16:9.
    av_reduce(&aspect.num, &aspect.den, width, frame->height, 1000);
    double rate = codec->framerate.num > 0 ? av_q2d(codec->framerate) : 0;
    char title[160];
    snprintf(title, sizeof title, "zendro: %s %dx%d %d:%d %.2f fps", out.m_format, frame->width, frame->height,
             aspect.num, aspect.den, rate);
    // SDL reads this hint when a texture is created, so it must be set before SDL_CreateTexture.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    out.m_window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, frame->height, 0);
    out.m_renderer = out.m_window ? SDL_CreateRenderer(out.m_window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    // The texture has the coded size and the window the display size, so the renderer does the
    // stretching to the right aspect ratio.
    out.m_texture = out.m_renderer ? SDL_CreateTexture(out.m_renderer, SDL_PIXELFORMAT_IYUV,
                                                       SDL_TEXTUREACCESS_STREAMING, frame->width, frame->height)
                                   : nullptr;
    if (!out.m_texture)
        return false;
    int x = 0, y = 0;
    SDL_GetWindowPosition(out.m_window, &x, &y);
    printf("rua: window \"%s\" %dx%d at %d,%d\n", title, width, frame->height, x, y);
    fflush(stdout);
    return true;
}

// Opens the window at the first picture and again when the size changes.
void showWindow(RuaVideoOutput& out, const AVFrame* frame, const AVCodecContext* codec)
{
    bool fits = out.m_window && frame->width == out.m_width && frame->height == out.m_height;
    if (!fits && !openWindow(out, frame, codec)) {
        // Printed before ruaVideoClose, whose SDL calls could replace the error text. The
        // half-made window is then removed, and the kind none keeps later pictures from trying
        // again.
        fprintf(stderr, "rua: no window: %s\n", SDL_GetError());
        ruaVideoClose(out);
        out.m_kind = RUA_VIDEO_NONE;
        return;
    }
    // The texture takes three planes, Y, U and V with halved chroma, which is just this format.
    // Other pictures leave the window as it is.
    if (frame->format != AV_PIX_FMT_YUV420P)
        return;
    SDL_UpdateYUVTexture(out.m_texture, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                         frame->linesize[1], frame->data[2], frame->linesize[2]);
    SDL_RenderClear(out.m_renderer);
    SDL_RenderCopy(out.m_renderer, out.m_texture, nullptr, nullptr);
    SDL_RenderPresent(out.m_renderer);
    ruaVideoPoll(out);
}

// ---- WAV --------------------------------------------------------------

void putWavHeader(FILE* file, int rate, int channels, uint32_t dataBytes)
{
    // Two bytes per sample and channel. Stereo at 48000 Hz gives a block of 4 bytes and 192000
    // bytes per second.
    uint32_t blockAlign = channels * 2;
    struct {
        const char* tag;
        uint32_t value;
        int bytes;
    } const FIELDS[] = {{"RIFF", 36 + dataBytes, 4}, {"WAVEfmt ", 16, 4}, {nullptr, 1, 2},
                        {nullptr, (uint32_t)channels, 2}, {nullptr, (uint32_t)rate, 4},
                        {nullptr, rate * blockAlign, 4}, {nullptr, blockAlign, 2}, {nullptr, 16, 2},
                        {"data", dataBytes, 4}};
    rewind(file);
    for (const auto& field : FIELDS) {
        if (field.tag)
            fputs(field.tag, file);
        uint8_t little[4] = {(uint8_t)field.value, (uint8_t)(field.value >> 8), (uint8_t)(field.value >> 16),
                             (uint8_t)(field.value >> 24)};
        fwrite(little, 1, field.bytes, file);
    }
    // Back to the end, so that samples written next are added after what is there and don't
    // overwrite it.
    fseek(file, 0, SEEK_END);
}

// The file is opened with the first samples, when rate and channels are known. m_dataBytes adds up
// what the final header must state.
void playWav(RuaAudioOutput& out, const uint8_t* samples, uint32_t bytes)
{
    if (!out.m_wav) {
        out.m_wav = fopen(out.m_path, "wb");
        if (!out.m_wav) {
            fprintf(stderr, "rua: cannot write %s: %s\n", out.m_path, strerror(errno));
            out.m_kind = RUA_AUDIO_NONE;
            return;
        }
        putWavHeader(out.m_wav, out.m_rate, out.m_channels, 0);
    }
    fwrite(samples, 1, bytes, out.m_wav);
    out.m_dataBytes += bytes;
}

void playSdl(RuaAudioOutput& out, const uint8_t* samples, uint32_t bytes)
{
    if (!out.m_device) {
        // The callback stays null, which is what lets SDL_QueueAudio be used on the device. No
        // changes of format are allowed in the open call, so SDL converts if the hardware differs
        // and the samples can be queued as they are.
        SDL_AudioSpec want = {}, have = {};
        want.freq = out.m_rate;
        want.format = AUDIO_S16SYS;
        want.channels = (uint8_t)out.m_channels;
        want.samples = 1024;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0)
            out.m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (!out.m_device) {
            fprintf(stderr, "rua: no sound: %s\n", SDL_GetError());
            out.m_kind = RUA_AUDIO_NONE;
            return;
        }
        // SDL opens a device paused; without this the queue would fill and nothing be heard.
        SDL_PauseAudioDevice(out.m_device, 0);
    }
    SDL_QueueAudio(out.m_device, samples, bytes);
}

}  // namespace

// No setting, or an empty one, means a window if there is a display and otherwise nothing. False
// is returned for text that fits no kind, and m_kind is then left as it was.
bool ruaParseVideoOutput(const char* text, RuaVideoOutput& out)
{
    if (!text || !*text) {
        out.m_kind = hasDisplay() ? RUA_VIDEO_WINDOW : RUA_VIDEO_NONE;
        return true;
    }
    if (takeKind(text, "window", false, nullptr, 0))
        out.m_kind = RUA_VIDEO_WINDOW;
    else if (takeKind(text, "none", false, nullptr, 0))
        out.m_kind = RUA_VIDEO_NONE;
    else if (takeKind(text, "y4m", true, out.m_path, sizeof out.m_path))
        out.m_kind = RUA_VIDEO_Y4M;
    else if (takeKind(text, "png", true, out.m_path, sizeof out.m_path))
        out.m_kind = RUA_VIDEO_PNG;
    else
        return false;
    if (out.m_kind == RUA_VIDEO_PNG)
        mkdir(out.m_path, 0755);
    return true;
}

bool ruaParseAudioOutput(const char* text, RuaAudioOutput& out)
{
    if (!text || !*text) {
        out.m_kind = hasDisplay() ? RUA_AUDIO_SDL : RUA_AUDIO_NONE;
        return true;
    }
    if (takeKind(text, "sdl", false, nullptr, 0))
        out.m_kind = RUA_AUDIO_SDL;
    else if (takeKind(text, "none", false, nullptr, 0))
        out.m_kind = RUA_AUDIO_NONE;
    else if (takeKind(text, "wav", true, out.m_path, sizeof out.m_path))
        out.m_kind = RUA_AUDIO_WAV;
    else
        return false;
    return true;
}

// m_kind is looked at for every picture, since an output that fails sets it to none and so
// switches itself off.
void ruaVideoShow(RuaVideoOutput& out, const AVFrame* frame, const AVCodecContext* codec, double atUs)
{
    switch (out.m_kind) {
    case RUA_VIDEO_Y4M: showY4m(out, frame, codec); break;
    case RUA_VIDEO_PNG: showPng(out, frame, atUs); break;
    case RUA_VIDEO_WINDOW: showWindow(out, frame, codec); break;
    case RUA_VIDEO_NONE: break;
    }
}

// A file gets the picture again, so that it keeps its place in the sequence of frames. The window
// still shows it and needs only its events handled; snapshots ignore repeats.
void ruaVideoRepeat(RuaVideoOutput& out, const AVFrame* frame)
{
    if (out.m_kind == RUA_VIDEO_Y4M && out.m_y4m)
        writeY4mFrame(out, frame);
    ruaVideoPoll(out);
}

void ruaVideoPoll(RuaVideoOutput& out)
{
    if (!out.m_window)
        return;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        bool close = event.type == SDL_QUIT ||
                     (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE);
        // Closing can bring both a window event and a quit event, so the signal is sent for the
        // first one only. SIGINT asks the whole program to stop, as Ctrl-C does; the window stays
        // until ruaVideoClose.
        if (close && !out.m_closeAsked) {
            out.m_closeAsked = true;
            kill(getpid(), SIGINT);
        }
        // Uncovered parts must be drawn again; the texture still holds the last picture, so no
        // frame is needed.
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) {
            SDL_RenderCopy(out.m_renderer, out.m_texture, nullptr, nullptr);
            SDL_RenderPresent(out.m_renderer);
        }
    }
}

// May be called repeatedly and on an output that was never opened, since every pointer is null
// again afterwards. openWindow depends on this when it changes size. m_kind isn't touched.
void ruaVideoClose(RuaVideoOutput& out)
{
    if (out.m_y4m)
        fclose(out.m_y4m);
    out.m_y4m = nullptr;
    // Unlike the libavcodec and frame calls below, this one doesn't clear the pointer it is given,
    // so that is done by hand.
    sws_freeContext(out.m_scaler);
    out.m_scaler = nullptr;
    avcodec_free_context(&out.m_png);
    av_frame_free(&out.m_rgb);
    av_packet_free(&out.m_packet);
    // Taken down in the reverse order of creation: the texture belongs to the renderer and the
    // renderer to the window.
    if (out.m_texture)
        SDL_DestroyTexture(out.m_texture);
    if (out.m_renderer)
        SDL_DestroyRenderer(out.m_renderer);
    // SDL stays initialised: the libraries it loaded stay for the leak check.
    if (out.m_window)
        SDL_DestroyWindow(out.m_window);
    out.m_texture = nullptr;
    out.m_renderer = nullptr;
    out.m_window = nullptr;
}

void ruaAudioPlay(RuaAudioOutput& out, const AVFrame* frame)
{
    int channels = frame->ch_layout.nb_channels;
    // Only interleaved 16-bit samples are taken, as they lie in data[0] alone and can be passed on
    // unchanged.
    if (frame->format != AV_SAMPLE_FMT_S16 || channels <= 0)
        return;
    // The first frame fixes rate and channels for the WAV header or the sound device, both of
    // which are set up once.
    if (!out.m_rate) {
        out.m_rate = frame->sample_rate;
        out.m_channels = channels;
    }
    // A frame of 1152 samples in stereo has 1152 * 2 * 2 = 4608 bytes.
    uint32_t bytes = (uint32_t)frame->nb_samples * channels * 2;
    if (out.m_kind == RUA_AUDIO_WAV)
        playWav(out, frame->data[0], bytes);
    else if (out.m_kind == RUA_AUDIO_SDL)
        playSdl(out, frame->data[0], bytes);
}

void ruaAudioClose(RuaAudioOutput& out)
{
    if (out.m_wav) {
        // The sizes are known only now; without this second header the file would claim to hold no
        // samples. It must be written before fclose.
        putWavHeader(out.m_wav, out.m_rate, out.m_channels, out.m_dataBytes);
        fclose(out.m_wav);
        out.m_wav = nullptr;
    }
    if (out.m_device) {
        SDL_CloseAudioDevice(out.m_device);
        out.m_device = 0;
    }
}

#if defined(__SANITIZE_ADDRESS__)
// For LeakSanitizer: what SDL and the D-Bus library under it keep
// until the process ends.
extern "C" const char* __lsan_default_suppressions()
{
    // The sanitizer looks this function up by its plain C name. Each line suppresses leaks whose
    // call stack contains a match for the text after "leak:".
    return "leak:libSDL2\nleak:libdbus-1\n";
}
#endif
