// Starts, waits for and signals the project's executables from tests.
#include "Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "RemoveFolder.h"

// Runs child programs with their output sent to files, and offers bounded waits that poll the
// kernel's tables or those files. A child goes from startProcess to waitExit, which reaps it and
// clears its pid; signals sent after that do nothing. Temporary folders are collected in one list
// for the whole program, and an exit handler removes or keeps them according to a flag set when
// the test run ends. Reading a missing file gives an empty text, which the polling helpers take as
// "not yet".
extern char** environ;

std::string buildPath(const std::string& name)
{
    return std::string(ZENDRO_BUILD_DIR) + "/" + name;
}

std::string mediaPath(const std::string& name)
{
    const char* dir = getenv("ZENDRO_MEDIA_DIR");
    // A variable that is set but empty counts as unset.
    std::string base = dir && *dir ? dir : std::string(ZENDRO_BUILD_DIR) + "/media";
    return base + "/" + name;
}

// Folders made by makeTempDir, removed when the test program ends; kept for
// a look when a test failed. The list is never destroyed, since a folder may
// be made while static objects are set up.
static std::vector<std::string>& tempDirs()
{
    static std::vector<std::string>* dirs = new std::vector<std::string>;
    return *dirs;
}

// Stays false until the environment's TearDown has run. One failed test keeps the folders of all
// tests.
static bool anyTestFailed = false;

// Notes at the end of the run whether a test failed; the removal at exit no
// longer asks the test framework, which may be gone by then.
class FailureNote : public testing::Environment {
public:
    void TearDown() override { anyTestFailed = testing::UnitTest::GetInstance()->Failed(); }
};

static void removeTempDirs()
{
    for (const std::string& dir : tempDirs()) {
        if (anyTestFailed)
            fprintf(stderr, "kept %s\n", dir.c_str());
        else
            removeFolder(dir);
    }
}

std::string makeTempDir(const std::string& tag)
{
    std::string pattern = "/tmp/zendro-" + tag + "-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        return "/tmp";
    // The first folder registers the note and the exit handler, once per program. The test
    // framework takes ownership of the FailureNote. The "/tmp" fallback above never enters the
    // list, so it can't be deleted at exit.
    if (tempDirs().empty()) {
        testing::AddGlobalTestEnvironment(new FailureNote);
        atexit(removeTempDirs);
    }
    tempDirs().push_back(buffer.data());
    return buffer.data();
}

static std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An inherited entry is dropped when an extra one has the same name. With PATH=/a
        // inherited and PATH=/b extra, just PATH=/b remains; with both present, getenv would
        // normally find the older one first.
        for (const auto& extra : extraEnv)
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

ChildProcess startProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    static std::atomic<int> counter{0};
    ChildProcess child;
    std::string dir = makeTempDir("proc");
    int n = counter++;
    child.stdoutPath = dir + "/stdout" + std::to_string(n);
    child.stderrPath = dir + "/stderr" + std::to_string(n);

    std::vector<std::string> env = mergedEnvironment(extraEnv);
    // These arrays point into argv and env, which must outlive the fork. They are built beforehand
    // because a child forked from a threaded program should not allocate memory before execve.
    // argv must hold at least the executable path.
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int out = open(child.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(child.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A group of its own lets waitExit kill the child together with any processes it started
        // in that group.
        setpgid(0, 0);
        execve(args[0], args.data(), envp.data());
        // _exit skips the exit handlers inherited from the test program; exit would run
        // removeTempDirs in the child and delete the parent's folders. 127 is also what a shell
        // reports for a command it can't run.
        _exit(127);
    }
    // A failed fork stores -1 here, which waitExit answers with -1 at once.
    child.pid = pid;
    return child;
}

int waitExit(ChildProcess& child, int timeoutMs)
{
    if (child.pid <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            // Once reaped, the number may be given to another process, so it is forgotten.
            child.pid = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            // SIGTERM, number 15, gives 143.
            return 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The group may not exist yet if the child hasn't reached setpgid, hence the second
            // kill for the process alone. The blocking waitpid then reaps it, leaving no zombie.
            kill(-child.pid, SIGKILL);
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            child.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void sendSignal(const ChildProcess& child, int sig)
{
    // kill with -1 would signal every process the user may reach, so a cleared pid must not get
    // through.
    if (child.pid > 0)
        kill(child.pid, sig);
}

bool isRunning(const ChildProcess& child)
{
    std::string stat = readFile("/proc/" + std::to_string(child.pid) + "/stat");
    // A line looks like "1234 (name) S 1 ...". The name may itself hold spaces and brackets, so
    // the search runs from the end. A cleared pid gives no file, hence an empty text and false.
    size_t state = stat.rfind(") ");
    return state != std::string::npos && stat.compare(state + 2, 1, "Z") != 0;
}

int runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int timeoutMs,
               std::string* out, std::string* err)
{
    ChildProcess child = startProcess(argv, extraEnv);
    int code = waitExit(child, timeoutMs);
    if (out)
        *out = readFile(child.stdoutPath);
    if (err)
        *err = readFile(child.stderrPath);
    // rmdir needs an empty folder, so both files go first. After a time-out the output captured so
    // far is still returned.
    unlink(child.stdoutPath.c_str());
    unlink(child.stderrPath.c_str());
    rmdir(child.stdoutPath.substr(0, child.stdoutPath.rfind('/')).c_str());
    return code;
}

uint16_t closedLoopbackPort()
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free one, which getsockname reads back. The socket never
    // listens, and nothing reserves the number after close.
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    close(probe);
    return ntohs(address.sin_port);
}

// Read from /proc/net/tcp, since a probing connection would be the one
// client a server such as ffmpeg's takes.
static bool tcpListening(uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[16];
    snprintf(wanted, sizeof wanted, ":%04X", unsigned(port));
    while (std::getline(table, line)) {
        // The first colon ends the row number and the second precedes the local port: in "0:
        // 0100007F:1F90 ..." port 8080 matches ":1F90". The heading line has no colon and is
        // passed over. State 0A means listening. This table lists IPv4 sockets.
        size_t local = line.find(':', line.find(':') + 1);
        if (local != std::string::npos && line.compare(local, 5, wanted) == 0 &&
            line.find(" 0A ") != std::string::npos)
            return true;
    }
    return false;
}

bool waitListening(uint16_t port, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!tcpListening(port)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Streams to the end instead of asking for the size, since files under /proc report a size of
    // 0.
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool waitForText(const std::string& path, const std::string& text, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look catches text written during the final sleep, and gives a timeout of 0 one check.
    return readFile(path).find(text) != std::string::npos;
}
