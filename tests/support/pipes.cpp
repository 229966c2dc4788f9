#include "pipes.h"

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace felto_test {

Pipe::Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        read = fds[0];
        write = fds[1];
    }
}

Pipe::~Pipe() {
    close_read();
    close_write();
}

void Pipe::close_read() {
    if (read >= 0) ::close(read);
    read = -1;
}

void Pipe::close_write() {
    if (write >= 0) ::close(write);
    write = -1;
}

std::size_t fill_until_full(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t total = 0;
    char block[1024];
    std::fill(std::begin(block), std::end(block), 'j');
    for (;;) {
        ssize_t n = ::write(fd, block, sizeof block);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    // A stream socket may still take a smaller piece.
    for (;;) {
        ssize_t n = ::write(fd, block, 1);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_SETFL, flags);
    return total;
}

std::string read_available(int fd) {
    std::string got;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        char buf[8192];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string read_while_flowing(int fd, Ms quiet, void (*between)()) {
    std::string got;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < quiet) {
        if (between) between();
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[8192];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        last = std::chrono::steady_clock::now();
    }
    return got;
}

}  // namespace felto_test
