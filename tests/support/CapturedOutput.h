// Captures what the test program writes to standard output or standard error
// while the object lives, e.g. the lines the player prints from any thread.
#pragma once

#include <unistd.h>

#include <string>

class CapturedOutput {
public:
    explicit CapturedOutput(int fd = STDOUT_FILENO);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    // Begins a new capture after finish().
    void start();
    // Ends the capture and returns everything written since it began.
    std::string finish();

private:
    int m_fd;
    int m_saved = -1;
    int m_file = -1;
};
