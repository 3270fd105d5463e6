// Start-up, signals, thread start and join, and the single way out with its
// exit code. Main thread; onSignal runs as the signal handler, and the stop
// waker in a thread of its own wakes the rings after a signal.
#include "Lifecycle.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommandLine.h"
#include "DecoderInit.h"
#include "ExitCode.h"
#include "Feeders.h"
#include "HttpConnection.h"
#include "InputThread.h"
#include "MulticastGroups.h"
#include "MulticastReceive.h"
#include "OSD.h"
#include "PlayerState.h"
#include "VideoScanner.h"
#include "libcommon.h"
#include "rua.h"

static const int RECEIVE_BUFFER_BYTES = 524288;
// The play-out at the end of the stream lasts at most this long: more than
// the largest latency the player holds (2 s) and the decoder's FIFO.
static const int64_t PLAY_OUT_MAX_USEC = 4000000;
static const int64_t PLAY_OUT_IDLE_USEC = 500000;
static const useconds_t PLAY_OUT_POLL_USEC = 40000;

int currentThreadId()
{
    return int(syscall(SYS_gettid));
}

void blockWorkerSignals()
{
    sigset_t signals;
    sigfillset(&signals);
    sigdelset(&signals, SIGSEGV);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Only flags are set here (atomics), and the stop waker is posted: sem_post
// is async-signal-safe, the rings' wake-up is not.
void onSignal(int sig)
{
    if (sig == SIGHUP)
        player.lifecycle.sighupSignaled = true;
    else if (sig == SIGINT)
        player.lifecycle.sigintSignaled = true;
    else if (sig == SIGTERM)
        player.lifecycle.sigtermSignaled = true;
    else
        return;
    setRunning(0);
    if (player.lifecycle.stopWakerStarted)
        sem_post(&player.lifecycle.stopPosted);
}

// Wakes the threads asleep on the rings after a signal, so that they see the
// stop at once rather than after their wait slice. Runs until the way out.
static void* stopWakerRunnable(void*)
{
    for (;;) {
        sem_wait(&player.lifecycle.stopPosted);
        if (player.lifecycle.stopWakerEnding)
            return nullptr;
        player.shared.videoBuffer->releaseLocks();
        player.shared.audioBuffer->releaseLocks();
    }
}

// Created with the workers' signals blocked, so that the signals stay the
// main thread's from the start. Without it a stop still comes, after a wait
// slice.
static void startStopWaker()
{
    sem_init(&player.lifecycle.stopPosted, 0, 0);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, nullptr, &previous);
    blockWorkerSignals();
    int error = pthread_create(&player.lifecycle.stopWaker, nullptr, stopWakerRunnable, nullptr);
    player.lifecycle.stopWakerStarted = error == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Joined on the way out like every other thread (one left running would also
// hold a ThreadSanitizer build a second at the exit).
static void endStopWaker()
{
    if (!player.lifecycle.stopWakerStarted)
        return;
    player.lifecycle.stopWakerEnding = true;
    sem_post(&player.lifecycle.stopPosted);
    pthread_join(player.lifecycle.stopWaker, nullptr);
}

// No SA_RESTART: a blocking call of the main thread returns at a signal.
static void installSignalHandlers()
{
    startStopWaker();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int chooseExitCode(int inputResult, int videoResult, int audioResult)
{
    if (player.shared.gopOrderError)
        return EXIT_TIMESTAMP_ORDER;
    int locked = failedThread(EXIT_DECODER_LOCKED);
    if (videoResult == locked || audioResult == locked)
        return EXIT_DECODER_LOCKED;
    if (inputResult < 0)
        return -inputResult;
    if (videoResult < 0)
        return -videoResult;
    if (audioResult < 0)
        return -audioResult;
    return EXIT_NORMAL;
}

int finalExitCode(int code)
{
    if (player.lifecycle.sigintSignaled)
        return EXIT_SIGINT;
    if (player.lifecycle.sigtermSignaled)
        return EXIT_SIGTERM;
    if (player.lifecycle.sighupSignaled)
        return EXIT_SIGHUP;
    if (player.shared.imageInformationReported)
        return EXIT_IMAGE_INFORMATION;
    return code;
}

void shutdownAndExit(int code)
{
    if (player.decoder.handle)
        RUA_ReleaseDevice(player.decoder.handle);
    if (player.lifecycle.sighupSignaled)
        barrier(BARRIER_SWITCHED);
    if (player.config.multicastMode) {
        leaveMulticastGroup(&player.rtp.videoSocket, &player.rtp.videoMembership);
        leaveMulticastGroup(&player.rtp.audioSocket, &player.rtp.audioMembership);
        leaveMulticastGroup(&player.rtp.videoRtcpSocket, &player.rtp.videoMembership);
        leaveMulticastGroup(&player.rtp.audioRtcpSocket, &player.rtp.audioMembership);
    } else if (player.http.socket >= 0) {
        close(player.http.socket);
        player.http.socket = -1;
    }
    logSplit(stdout, LOG_DEBUG, logText("return code: %d\n", code), logText("Exits with return code:%d\n", code));
    printf("sigintSignaled:%d sighupSignaled:%d\n", player.lifecycle.sigintSignaled ? 1 : 0,
           player.lifecycle.sighupSignaled ? 1 : 0);
    printf("disconnectAfterImageInformationDone: %d\n", player.shared.imageInformationReported ? 1 : 0);
    closelog();
    endStopWaker();
    exit(finalExitCode(code));
}

static void joinMulticastGroups()
{
    printf("Joining video multicast stream...\n");
    if (!joinMulticastGroup(&player.rtp.videoSocket, player.config.videoGroup, player.config.videoPort,
                            &player.rtp.videoMembership)) {
        syslog(LOG_ERR, "Failed to join video multicast stream.");
        shutdownAndExit(EXIT_NO_CONNECTION);
    }
    setReceiveBufferSize(player.rtp.videoSocket, RECEIVE_BUFFER_BYTES);
    joinRtcpGroup(&player.rtp.videoRtcpSocket, &player.rtp.videoMembership, player.config.videoPort);
    if (!player.config.audioGroup)
        return;
    printf("Joining audio multicast stream...\n");
    if (!joinMulticastGroup(&player.rtp.audioSocket, player.config.audioGroup, player.config.audioPort,
                            &player.rtp.audioMembership))
        syslog(LOG_WARNING, "Failed to join audio multicast stream, skipping audio.");
    else
        joinRtcpGroup(&player.rtp.audioRtcpSocket, &player.rtp.audioMembership, player.config.audioPort);
}

static void connectToEncoder()
{
    logSplit(stdout, LOG_DEBUG, logText("Connecting... "), logText("Connecting to server"));
    fflush(stdout);
    int result;
    if (player.config.userName) {
        if (!player.config.password)
            player.config.password = strdup("");
        printf("Authorizing... ");
        result = connectToStreamer(player.config.serverName, player.config.serverPort, true, player.config.userName,
                                   player.config.password);
    } else {
        result = connectToStreamer(player.config.serverName, player.config.serverPort, false, nullptr, nullptr);
    }
    player.http.socket = result;
    if (result == HTTP_UNAUTHORIZED) {
        syslog(LOG_DEBUG, "User password required or incorrect for authorization");
        shutdownAndExit(EXIT_UNAUTHORIZED);
    }
    if (result == HTTP_NOT_FOUND) {
        syslog(LOG_DEBUG, "Got 404 on HTTP request. Not a valid encoder.");
        shutdownAndExit(EXIT_NOT_FOUND);
    }
    if (result == HTTP_BAD_FRAMING)
        shutdownAndExit(EXIT_STREAM_ENDED);
    if (result < 0) {
        syslog(LOG_DEBUG, "Connection failed");
        shutdownAndExit(EXIT_NO_CONNECTION);
    }
}

static void setReceiveTimeout(int socket, const char* stream)
{
    timeval timeout = {time_t(MULTICAST_SILENCE_USEC / 1000000), 0};
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        syslog(LOG_ERR, "Failed to set SO_RCVTIMEO for %s. %d %s", stream, errno, strerror(errno));
}

// A stop requested before this point (a signal during the barrier or the
// connection) would be undone by setRunning(1); it ends the run instead.
// The signals wait while the flag is tested and set, so none slips between.
static void startRunning()
{
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    bool stopped =
        player.lifecycle.sigintSignaled || player.lifecycle.sighupSignaled || player.lifecycle.sigtermSignaled;
    if (!stopped)
        setRunning(1);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (stopped)
        shutdownAndExit(EXIT_NORMAL);
    setpriority(PRIO_PROCESS, 0, -20);
}

// A thread that cannot be created counts as failed and stops the others.
static bool startThread(pthread_t* thread, void* (*body)(void*), const char* name)
{
    int error = pthread_create(thread, nullptr, body, nullptr);
    if (error == 0)
        return true;
    PLAYER_ERR(LOG_ERR, __func__, "Cannot create the %s thread: %s", name, strerror(error));
    setRunning(0);
    return false;
}

static int joinThread(pthread_t thread, bool started, const char* name)
{
    void* result = nullptr;
    if (started)
        pthread_join(thread, &result);
    int value = started ? int(intptr_t(result)) : failedThread(EXIT_STREAM_ERROR);
    logTo(stdout, LOG_DEBUG, "%s thread returned with %d.", name, value);
    return value;
}

static int32_t picturesPassed()
{
    return queryDecoderCounter(RUA_DISPLAY_PICTURES_SHOWN) + queryDecoderCounter(RUA_DISPLAY_PICTURES_DROPPED);
}

// The stream's last unit and a sequence end go to the decoder, then the
// play-out waits until the decoder has shown no picture for
// PLAY_OUT_IDLE_USEC. The decoder tells of no event when it shows a
// picture, so the play-out looks once a frame; it happens once, at the end
// of the run.
void playOutReceived()
{
    if (player.shared.phase != PHASE_PLAYING || !player.decoder.handle)
        return;
    puts("Playing out what was received");
    endVideoStream();
    int64_t start = gettimeusec();
    int64_t lastProgress = start;
    int32_t passed = picturesPassed();
    for (int64_t now = start; isRunning() && now - lastProgress < PLAY_OUT_IDLE_USEC && now - start < PLAY_OUT_MAX_USEC;
         now = gettimeusec()) {
        usleep(PLAY_OUT_POLL_USEC);
        int32_t nowPassed = picturesPassed();
        if (nowPassed != passed)
            lastProgress = gettimeusec();
        passed = nowPassed;
    }
    printf("Played out in %lld ms\n", (long long)((gettimeusec() - start) / 1000));
}

void openGate(pthread_mutex_t* mutex, pthread_cond_t* cond, bool* go)
{
    pthread_mutex_lock(mutex);
    *go = true;
    pthread_mutex_unlock(mutex);
    pthread_cond_signal(cond);
}

int runPlayer(int argc, char** argv)
{
    openlog("Vantor", 0, 0);
    syslog(LOG_DEBUG, "Opened syslog unicast/multicast player");
    syslog(LOG_DEBUG, "Main PID is %d (ThreadID %d)", int(getpid()), currentThreadId());
    player.config.multicastMode = argc > 0 && strstr(argv[0], "quillet");
    bool parsed = player.config.multicastMode ? parseMulticastOptions(argc, argv) : parseUnicastOptions(argc, argv);
    if (!parsed) {
        if (player.config.multicastMode)
            printMulticastUsage();
        else
            printUnicastUsage();
        shutdownAndExit(EXIT_USAGE);
    }
    installSignalHandlers();

    printf("init barrier\n");
    initBarrier();
    printf("barrier(BARRIER_LAUNCHED)\n");
    barrier(BARRIER_LAUNCHED);
    player.config.decoderVolume = ParamWrapper(0, true)["Decoder.Volume"].toInt();

    if (player.config.multicastMode)
        joinMulticastGroups();
    else
        connectToEncoder();
    logTo(stdout, LOG_DEBUG, "Connected");
    if (player.config.multicastMode) {
        setReceiveTimeout(player.rtp.videoSocket, "video");
        if (player.rtp.audioSocket >= 0)
            setReceiveTimeout(player.rtp.audioSocket, "audio");
    }
    startRunning();

    bool videoStarted = startThread(&player.lifecycle.videoThread, videoThreadRunnable, "video");
    bool audioStarted = startThread(&player.lifecycle.audioThread, audioThreadRunnable, "audio");
    bool inputStarted = startThread(&player.lifecycle.inputThread, inputThreadRunnable, "input");

    int inputResult = joinThread(player.lifecycle.inputThread, inputStarted, "Input");
    openGate(&player.shared.videoGoMutex, &player.shared.videoGoCond, &player.shared.videoGo);
    int videoResult = joinThread(player.lifecycle.videoThread, videoStarted, "Video");
    openGate(&player.shared.audioGoMutex, &player.shared.audioGoCond, &player.shared.audioGo);
    int audioResult = joinThread(player.lifecycle.audioThread, audioStarted, "Audio");
    osdClear(0);

    int code = chooseExitCode(inputResult, videoResult, audioResult);
    if (code == EXIT_NORMAL)
        syslog(LOG_DEBUG, "Exited normally.");
    shutdownAndExit(code);
}
