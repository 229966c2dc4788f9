/*
 * Points a stream's descriptor at an in-memory file and keeps a duplicate of the old target, so
 * that release() can put it back. Buffered stdio text is flushed before each switch and each read,
 * so it lands on the right side of the capture and is counted.
 */
#include "capture.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace felto_test {

namespace {

void flush_stdio() {
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

OutputCapture::Redirect OutputCapture::redirect(int stream) {
    Redirect r;
    r.stream = stream;
    r.saved = ::dup(stream);
    r.memory = ::memfd_create("felto-test-capture", MFD_CLOEXEC);
    if (r.memory >= 0) ::dup2(r.memory, stream);
    return r;
}

std::string OutputCapture::written(const Redirect &r) {
    flush_stdio();
    struct stat st {};
    if (r.memory < 0 || ::fstat(r.memory, &st) != 0) return "";
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    // Reads at offset 0 without moving the file position, which the redirected stream shares;
    // moving it would misplace later output.
    ssize_t n = ::pread(r.memory, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

OutputCapture::OutputCapture() {
    flush_stdio();
    out_ = redirect(STDOUT_FILENO);
    err_ = redirect(STDERR_FILENO);
    active_ = true;
}

OutputCapture::~OutputCapture() {
    release();
    // The memory files outlive release(), so capture_output can read them once the streams are
    // back.
    for (int fd : {out_.memory, err_.memory})
        if (fd >= 0) ::close(fd);
}

void OutputCapture::release() {
    if (!active_) return;
    flush_stdio();
    for (Redirect *r : {&out_, &err_}) {
        if (r->saved < 0) continue;
        ::dup2(r->saved, r->stream);
        ::close(r->saved);
        r->saved = -1;
    }
    active_ = false;
}

std::string OutputCapture::out() const { return written(out_); }
std::string OutputCapture::err() const { return written(err_); }

Captured capture_output(const std::function<void()> &call) {
    OutputCapture capture;
    call();
    capture.release();
    return Captured{capture.out(), capture.err()};
}

}  // namespace felto_test
