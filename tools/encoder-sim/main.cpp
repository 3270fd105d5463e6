// Encoder simulator: plays the network video encoder's part on loopback, so
// that the player can be run and tested without the box's encoder.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Connection.h"
#include "LoopedStream.h"
#include "Mpeg.h"
#include "Options.h"
#include "SendLog.h"

namespace {

const int MAX_CLIENTS = 8;
const int POLL_MS = 100;

std::atomic<bool> stopRequested{false};

struct Client {
    pthread_t thread{};
    bool active = false;
    // Set by the client's own thread and polled by the main thread, hence atomic. The active flag
    // needs no such care, as only the main thread touches it.
    std::atomic<bool> finished{false};
    int fd = -1;
    sockaddr_in peer{};
    const ServerContext* context = nullptr;
};

Client clients[MAX_CLIENTS];

void onStopSignal(int)
{
    stopRequested = true;
}

// SIGPIPE is ignored so that a send to a client that has gone fails with EPIPE instead of ending
// the whole process.
void installSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int listenOn(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // Lets a restarted simulator bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the socket rather than the options: with port 0 the kernel picks a free port, and only
// getsockname tells which.
int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

void* clientRunnable(void* argument)
{
    Client* client = static_cast<Client*>(argument);
    serveConnection(*client->context, client->fd, client->peer);
    close(client->fd);
    // Comes last, after the descriptor is closed: from here on the main thread may join this
    // thread and give the slot to another client.
    client->finished = true;
    return nullptr;
}

// Joins the finished threads and frees their slots. With all set it also waits for those still
// serving, so stopRequested has to be set before that call.
void reapClients(bool all)
{
    for (Client& client : clients) {
        if (client.active && (all || client.finished)) {
            pthread_join(client.thread, nullptr);
            client.active = false;
        }
    }
}

void acceptClient(int listener, const ServerContext& context)
{
    sockaddr_in peer{};
    socklen_t size = sizeof(peer);
    int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    if (fd < 0)
        return;
    for (Client& client : clients) {
        if (client.active)
            continue;
        // The slot is filled before the thread starts. Clearing finished afterwards could wipe out
        // the true of a thread that ended at once, and its slot would not be reaped until
        // shutdown.
        client.finished = false;
        client.fd = fd;
        client.peer = peer;
        client.context = &context;
        client.active = pthread_create(&client.thread, nullptr, clientRunnable, &client) == 0;
        // Without a thread nobody else would close fd, so this leaves the loop for the refusal
        // path below.
        if (!client.active)
            break;
        return;
    }
    fprintf(stderr, "encoder-sim: too many clients, connection refused\n");
    close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    SimOptions options = parseSimOptions(argc, argv);
    ProgramStream stream;
    std::string error;
    if (!loadProgramStream(options.file, &stream, &error)) {
        fprintf(stderr, "encoder-sim: %s\n", error.c_str());
        return 1;
    }
    if (!options.sendLog.empty() && !openSendLog(options.sendLog.c_str())) {
        fprintf(stderr, "encoder-sim: cannot write %s: %s\n", options.sendLog.c_str(), strerror(errno));
        return 1;
    }
    installSignals();
    int listener = listenOn(options.port);
    if (listener < 0) {
        fprintf(stderr, "encoder-sim: cannot listen on 127.0.0.1:%d: %s\n", options.port, strerror(errno));
        return 1;
    }
    printf("listening on 127.0.0.1:%d\n", boundPort(listener));
    // Into a pipe or a file stdout is fully buffered; without the flush a script waiting for the
    // port would see nothing.
    fflush(stdout);
    fprintf(stderr, "encoder-sim: %s, %zu units, one pass %.3f s\n", options.file.c_str(), stream.units.size(),
            double(stream.loopPeriod) / CLOCK_HZ);

    // The client threads keep pointers to this local and, through it, to options and stream. They
    // are all joined before main returns, so these outlive them.
    ServerContext context = {&options, &stream, &stopRequested};
    auto start = std::chrono::steady_clock::now();
    auto duration = std::chrono::duration<double>(options.durationSeconds);
    while (!stopRequested) {
        if (options.durationSeconds > 0 && std::chrono::steady_clock::now() - start >= duration)
            break;
        reapClients(false);
        pollfd p = {listener, POLLIN, 0};
        // The timeout bounds how late a stop, the end of the duration or a finished client is
        // noticed. A signal makes poll return -1, and the loop condition is tested again.
        if (poll(&p, 1, POLL_MS) > 0)
            acceptClient(listener, context);
    }
    // When the duration ran out no signal has set the flag yet, and the join that follows waits
    // for threads that watch it.
    stopRequested = true;
    reapClients(true);
    close(listener);
    // Only after the join, because client threads write to the log until they end.
    closeSendLog();
    fprintf(stderr, "encoder-sim: stopped\n");
    return 0;
}
