// Runs a player against its simulator and reads the decoder's figures.
#include "PlayerRun.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "PrivateNetwork.h"

namespace {

// The last number of the address is added per slot, two groups to a slot.
const char* GROUP_PREFIX = "239.1.2.";
const int VIDEO_PORT = 5000;
const int PORTS_PER_SLOT = 4;

// Widened to 64 bits before the multiplication, so that the microseconds do not overflow where
// time_t is narrower.
int64_t monotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// sscanf stops at the first text that does not match, so the figures behind it keep their -1. The
// period's own number is read only to get past it.
DecoderPeriod parsePeriod(const std::string& line)
{
    DecoderPeriod p;
    int number = 0;
    sscanf(line.c_str(),
           "period %d: held latency average %lf ms largest %lf ms, pictures shown %d dropped %d, audio underflows %d, "
           "feeds refused %d",
           &number, &p.heldMs, &p.largestMs, &p.shown, &p.dropped, &p.underflows, &p.refused);
    return p;
}

}  // namespace

std::vector<ShownEvent> readShownLog(const std::string& path)
{
    std::vector<ShownEvent> events;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        // "WHAT NUMBER PTS TIME" for a picture, "WHAT TIME" for the rest.
        char what[16] = "";
        long long a = 0, b = 0, c = 0;
        int words = sscanf(line.c_str(), "%15s %lld %lld %lld", what, &a, &b, &c);
        // The word count tells the two forms apart: "show 12 7200 5000000" has its PTS in b and
        // its time in c, "repeat 5000000" its time in a. Other counts give -1, and the line is
        // skipped.
        long long atUs = words == 4 ? c : words == 2 ? a : -1;
        if (atUs >= 0)
            events.push_back({what, words == 4 ? b : -1, atUs});
    }
    return events;
}

std::map<int64_t, std::string> displayedPictures(const std::string& shownLog)
{
    std::map<int64_t, std::string> pictures;
    for (const ShownEvent& event : readShownLog(shownLog)) {
        // A later event for the same PTS replaces the earlier one, and the map orders the pictures
        // by PTS, not by the time they were shown.
        if ((event.what == "show" || event.what == "drop") && event.pts >= 0)
            pictures[event.pts] = event.what;
    }
    return pictures;
}

PlayerRun::PlayerRun(const std::string& runName, int periodSeconds)
    : name(runName), dir(makeTempDir("run-" + runName)), m_periodSeconds(periodSeconds)
{
}

PlayerRun::~PlayerRun()
{
    // Covers runs that a failed assertion left early. A process that stop() has already ended has
    // pid -1 and is passed over.
    for (ChildProcess* child : {&player, &simulator}) {
        if (child->pid > 0) {
            sendSignal(*child, SIGKILL);
            waitExit(*child, 5000);
        }
    }
}

std::vector<std::string> PlayerRun::playerEnvironment() const
{
    std::vector<std::string> env = {"ZENDRO_DECODER_DUMP=" + dir,
                                    "ZENDRO_DECODER_FIGURES_ONLY=1",
                                    "ZENDRO_DECODER_PERIOD=" + std::to_string(m_periodSeconds),
                                    "ZENDRO_STATUS_DIR=" + dir + "/status",
                                    "ZENDRO_OSD_KEYFILE=" + dir + "/no-display",
                                    "ZENDRO_PARAMS=" + dir + "/no-params"};
    for (const std::string& setting : environment) {
        // The prefix keeps the '=', so a setting replaces only the variable of exactly that name.
        // Each setting needs its '=', since an empty prefix would match every entry. Of two
        // settings for one variable the later stays.
        std::string prefix = setting.substr(0, setting.find('=') + 1);
        auto replaced = [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; };
        env.erase(std::remove_if(env.begin(), env.end(), replaced), env.end());
        env.push_back(setting);
    }
    return env;
}

void PlayerRun::startUnicast(const std::string& media, const std::vector<std::string>& simOptions)
{
    // Port 0 lets the system pick a free port, so that parallel runs do not collide. The simulator
    // prints the port it got, which is why it must be up before the player's command line can be
    // built.
    std::vector<std::string> argv = {buildPath("encoder-sim"), "--port", "0"};
    argv.insert(argv.end(), simOptions.begin(), simOptions.end());
    argv.push_back(media);
    simulator = startProcess(argv);
    if (!waitForText(simulator.stdoutPath, "listening on 127.0.0.1:", 30000))
        return;
    std::string text = readFile(simulator.stdoutPath);
    std::string port = text.substr(text.find("127.0.0.1:") + 10);
    port = port.substr(0, port.find('\n'));
    playerStartUs = monotonicUs();
    player = startProcess({buildPath("zendro"), "-v", "-P", port, "127.0.0.1"}, playerEnvironment());
}

std::vector<std::string> PlayerRun::multicastTargets() const
{
    return {GROUP_PREFIX + std::to_string(2 * multicastSlot + 1),
            std::to_string(VIDEO_PORT + PORTS_PER_SLOT * multicastSlot),
            GROUP_PREFIX + std::to_string(2 * multicastSlot + 2),
            std::to_string(VIDEO_PORT + PORTS_PER_SLOT * multicastSlot + 2)};
}

void PlayerRun::startMulticast(const std::string& media, const std::vector<std::string>& senderOptions)
{
    std::vector<std::string> targets = multicastTargets();
    playerStartUs = monotonicUs();
    std::vector<std::string> argv = {buildPath("quillet"), "-v"};
    argv.insert(argv.end(), targets.begin(), targets.end());
    player = startProcess(argv, playerEnvironment());
    // The sender waits for the join, because datagrams sent to a group before it are lost to the
    // player. On a time-out no sender is started.
    if (!waitGroupJoined(targets[0], true, 20000))
        return;
    argv = {buildPath("rtp-sender")};
    argv.insert(argv.end(), senderOptions.begin(), senderOptions.end());
    argv.push_back(media);
    argv.insert(argv.end(), targets.begin(), targets.end());
    simulator = startProcess(argv);
}

void PlayerRun::startWithPeer(const std::string& program, const std::string& url,
                              const std::vector<std::string>& peerArgv, uint16_t listenPort, const std::string& group)
{
    if (listenPort != 0) {
        simulator = startProcess(peerArgv);
        if (!waitListening(listenPort, 30000))
            return;
    }
    playerStartUs = monotonicUs();
    player = startProcess({buildPath(program), "-v", url}, playerEnvironment());
    // A server is already running at this point, so only a multicast peer goes on to the join and
    // its start.
    if (listenPort != 0 || !waitGroupJoined(group, true, 20000))
        return;
    simulator = startProcess(peerArgv);
}

std::vector<DecoderPeriod> PlayerRun::periods() const
{
    std::vector<DecoderPeriod> list;
    std::istringstream lines(readFile(dir + "/periods.log"));
    for (std::string line; std::getline(lines, line);)
        list.push_back(parsePeriod(line));
    return list;
}

// Reads the log afresh every 200 ms. The count is checked before the deadline, so periods already
// written give true even with a time-out of 0.
bool PlayerRun::waitPeriods(size_t count, int timeoutMs) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (periods().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

std::string PlayerRun::out() const
{
    return readFile(player.stdoutPath);
}

// Pass the length of an earlier out() as fromOffset to leave out the lines before it; an offset at
// or past the end gives zero evaluations.
ControllerFigures PlayerRun::controller(size_t fromOffset) const
{
    ControllerFigures figures;
    std::string text = out();
    std::istringstream lines(fromOffset < text.size() ? text.substr(fromOffset) : "");
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("; pictures held ");
        double held = 0, heading = 0;
        // The scan starts at the marker, so whatever the player prints in front of it does not
        // matter. A line counts only when both numbers are read.
        if (at == std::string::npos ||
            sscanf(line.c_str() + at, "; pictures held %lf, latency heading for %lf frame(s)", &held, &heading) != 2)
            continue;
        figures.evaluations += 1;
        figures.held += held;
        figures.heading += heading;
    }
    // The fields hold sums up to here and become means now: held values 2 and 3 give 2.5. The
    // check avoids dividing by zero when no line matched.
    if (figures.evaluations > 0) {
        figures.held /= figures.evaluations;
        figures.heading /= figures.evaluations;
    }
    return figures;
}

int PlayerRun::stop(int timeoutMs)
{
    sendSignal(player, SIGINT);
    int code = waitExit(player, timeoutMs);
    // Makes the destructor pass over the player. The simulator runs on until the destructor kills
    // it.
    player.pid = -1;
    return code;
}

// Takes the first place where the name is followed by ": ", even inside a longer name, so pass
// enough of the name to be unambiguous. The 2 steps over the colon and the space.
long summaryFigure(const std::string& summary, const std::string& name)
{
    size_t at = summary.find(name + ": ");
    return at == std::string::npos ? -1 : atol(summary.c_str() + at + name.size() + 2);
}
