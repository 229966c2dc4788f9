/*
 * Opens pipes and pseudo terminals that close their own descriptors, and moves bytes through
 * descriptors without hanging on a stalled peer. In both types -1 marks an end that is not open,
 * which the closing code checks. fill_until_full relies on non-blocking writes, and the two
 * readers poll before they read.
 */
#include "pipes.h"

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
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
    // The -1 makes a second close harmless; closing the old number again could hit an unrelated
    // descriptor that has since been given it.
    read = -1;
}

void Pipe::close_write() {
    if (write >= 0) ::close(write);
    write = -1;
}

Pty::Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // An early return leaves slave at -1, and the destructor still closes a master that was
    // opened.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char *name = ::ptsname(master);
    if (name) slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (slave >= 0 && ::tcgetattr(slave, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
    }
}

Pty::~Pty() {
    close_master();
    if (slave >= 0) ::close(slave);
}

void Pty::close_master() {
    if (master >= 0) ::close(master);
    master = -1;
}

std::size_t fill_until_full(int fd) {
    // Without O_NONBLOCK the write that finds the stream full would block. The flags belong to the
    // open file description, which duplicated descriptors share, so they are put back at the end.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t total = 0;
    char block[1024];
    std::fill(std::begin(block), std::end(block), 'j');
    for (;;) {
        // Large blocks do the bulk of the work; the single bytes below then use up room too small
        // for a whole block.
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
        // A timeout of zero only asks for the present state. A hang-up with no data left reports
        // no POLLIN and ends the loop.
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
        // Waiting at most 10 ms keeps the quiet check and between running while nothing comes.
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[8192];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file or a read error ends the wait at once, without sitting out the quiet time.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        last = std::chrono::steady_clock::now();
    }
    return got;
}

}  // namespace felto_test
