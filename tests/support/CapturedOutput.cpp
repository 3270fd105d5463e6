// Captures standard output or error into an anonymous memory file; the test thread.
#include "CapturedOutput.h"

#include <sys/mman.h>

#include <cstdio>

// Points the descriptor at a memory file and keeps a duplicate of the old target in m_saved, which
// also marks a running capture: start() returns at once while it is set, and finish() returns an
// empty string while it is -1.
CapturedOutput::CapturedOutput(int fd) : m_fd(fd)
{
    start();
}

CapturedOutput::~CapturedOutput()
{
    finish();
}

void CapturedOutput::start()
{
    if (m_saved >= 0)
        return;
    m_file = memfd_create("captured-output", 0);
    if (m_file < 0)
        return;
    fflush(nullptr);
    m_saved = dup(m_fd);
    dup2(m_file, m_fd);
}

std::string CapturedOutput::finish()
{
    std::string text;
    if (m_saved < 0)
        return text;
    fflush(nullptr);
    dup2(m_saved, m_fd);
    close(m_saved);
    m_saved = -1;
    char chunk[4096];
    ssize_t n;
    // pread takes its own offset, because the shared file position stands behind the last byte
    // written.
    for (off_t at = 0; (n = pread(m_file, chunk, sizeof chunk, at)) > 0; at += n)
        text.append(chunk, size_t(n));
    close(m_file);
    m_file = -1;
    return text;
}
