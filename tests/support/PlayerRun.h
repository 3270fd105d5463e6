// One player of either variant against its simulator, in real time, with the
// stand-in decoder writing its figures (and no stream bytes) into a folder of
// the run's own; the folder is removed with the run. The multicast variant
// needs the private network namespace of PrivateNetwork.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Process.h"

// One line of the decoder's periods.log.
struct DecoderPeriod {
    double heldMs = -1;
    double largestMs = -1;
    int shown = -1;
    int dropped = -1;
    int underflows = -1;
    int refused = -1;
};

// Means of the controller's evaluation lines ("pictures held H, latency
// heading for N frame(s)") in a stretch of the player's standard output.
struct ControllerFigures {
    int evaluations = 0;
    double held = 0;
    double heading = 0;
};

// One line of the decoder's shown.log: what happened to a picture ("show",
// "drop", "repeat", ...) and when, in CLOCK_MONOTONIC microseconds.
struct ShownEvent {
    std::string what;
    int64_t pts = -1;  // -1 on a line that names no picture
    int64_t atUs = 0;
};
std::vector<ShownEvent> readShownLog(const std::string& path);
// The PTS of each picture the decoder showed ("show") or dropped ("drop"),
// from its shown.log.
std::map<int64_t, std::string> displayedPictures(const std::string& shownLog);

// A figure of the stand-in decoder's summary ("NAME: N"), or -1.
long summaryFigure(const std::string& summary, const std::string& name);

class PlayerRun {
public:
    // periodSeconds: length of the decoder's periods.
    PlayerRun(const std::string& name, int periodSeconds);
    ~PlayerRun();

    // zendro -v against encoder-sim serving media with simOptions.
    void startUnicast(const std::string& media, const std::vector<std::string>& simOptions = {});
    // quillet -v on two groups against rtp-sender sending media with senderOptions.
    void startMulticast(const std::string& media, const std::vector<std::string>& senderOptions = {});

    // The player (zendro or quillet, -v) on its one URL argument against a
    // peer that sends the stream itself: a server (listenPort not 0) is
    // started first and reached once it listens, a multicast sender once the
    // player has joined its group.
    void startWithPeer(const std::string& program, const std::string& url, const std::vector<std::string>& peerArgv,
                       uint16_t listenPort, const std::string& group);

    // The video group, its port, the audio group and its port of the run's slot.
    std::vector<std::string> multicastTargets() const;

    std::vector<DecoderPeriod> periods() const;
    // Waits until the decoder has written `count` periods; false on time-out.
    bool waitPeriods(size_t count, int timeoutMs) const;
    std::string out() const;
    ControllerFigures controller(size_t fromOffset) const;
    // SIGINT, then the exit code (-1 after timeoutMs).
    int stop(int timeoutMs);

    const std::string name;
    std::string dir;
    // Player settings that replace the defaults, e.g. "ZENDRO_DECODER_FIGURES_ONLY=" for the full dump.
    std::vector<std::string> environment;
    // Multicast runs at once in one namespace take different slots: groups and ports of their own.
    int multicastSlot = 0;
    ChildProcess player;
    ChildProcess simulator;
    // CLOCK_MONOTONIC microseconds (the clock of shown.log) just before the player started.
    int64_t playerStartUs = -1;

private:
    std::vector<std::string> playerEnvironment() const;
    int m_periodSeconds;
};
