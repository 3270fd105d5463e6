// Start-up and the way out; main thread.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

// Signals and threads. The flags are set by the signal handler and read by
// the main thread; the thread handles are the main thread's. The handler
// posts stopPosted, which the stop waker takes to wake the rings.
struct LifecycleState {
    std::atomic<bool> sigintSignaled{false};
    std::atomic<bool> sighupSignaled{false};
    std::atomic<bool> sigtermSignaled{false};
    pthread_t inputThread{};
    pthread_t videoThread{};
    pthread_t audioThread{};
    sem_t stopPosted{};
    pthread_t stopWaker{};
    std::atomic<bool> stopWakerStarted{false};
    std::atomic<bool> stopWakerEnding{false};
};

// The player's entry, signal handler and single way out.
int runPlayer(int argc, char** argv);
void onSignal(int sig);
[[noreturn]] void shutdownAndExit(int code);

// Exit code from the thread results and the flags, before the signal and
// -d overrides that shutdownAndExit applies.
int chooseExitCode(int inputResult, int videoResult, int audioResult);
// The code the process ends with, after the overrides 31, 50 and 40.
int finalExitCode(int code);

// At the end of the stream: lets the decoder play out what was received
// before the player stops. Input thread.
void playOutReceived();

// Opens a feeder gate: the flag is set under its mutex, the condition
// signalled after the mutex is released.
void openGate(pthread_mutex_t* mutex, pthread_cond_t* cond, bool* go);

// Blocks every signal but SIGSEGV in the calling (worker) thread.
void blockWorkerSignals();
// Thread id of the caller, for the start lines.
int currentThreadId();
