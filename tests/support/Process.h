// Runs the project's real executables from tests: start with arguments and
// environment, capture standard output and error into files, wait with a
// bound, signal.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

struct ChildProcess {
    pid_t pid = -1;
    std::string stdoutPath;
    std::string stderrPath;
};

// Path of a built executable (zendro, quillet, encoder-sim, ...).
std::string buildPath(const std::string& name);
// Path of a generated test stream (pal.mpg, lowres.mpg, ntsc.mpg, videoonly.mpg).
std::string mediaPath(const std::string& name);
// A fresh empty folder for one test; removed when the test program ends,
// unless a test failed.
std::string makeTempDir(const std::string& tag);

// argv[0] is the executable path. extraEnv holds "NAME=value" entries added to
// (or replacing in) the test's own environment.
ChildProcess startProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
// Exit code, or 128 + signal number when killed by a signal. On time-out the
// process is killed with SIGKILL and -1 is returned.
int waitExit(ChildProcess& child, int timeoutMs);
void sendSignal(const ChildProcess& child, int sig);
// Whether the child is still running (not ended, not a zombie awaiting waitExit).
bool isRunning(const ChildProcess& child);
// Runs to completion; returns the exit code as waitExit does. The captured
// output is removed after it was read.
int runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int timeoutMs,
               std::string* out = nullptr, std::string* err = nullptr);

// A loopback TCP port on which nothing listens.
uint16_t closedLoopbackPort();
// Waits until a TCP socket listens on the port, without connecting to it;
// false after timeoutMs.
bool waitListening(uint16_t port, int timeoutMs);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// Polls the file until it contains text, up to timeoutMs.
bool waitForText(const std::string& path, const std::string& text, int timeoutMs);
