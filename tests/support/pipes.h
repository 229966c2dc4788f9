// Pipes and terminals for the tests of felto's output: a pipe and a pseudo
// terminal that close their ends, one filled until it takes no more (a reader
// that stopped reading), and reading what a stream holds.
#pragma once

#include <cstddef>
#include <string>

#include "polling.h"

namespace felto_test {

// A pipe (close-on-exec) whose ends are closed with it. An end handed away
// or closed early is set to -1 by close_read / close_write.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe();
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_read();
    void close_write();
};

// A pseudo terminal (close-on-exec, raw: bytes pass unchanged, nothing is
// echoed) whose ends are closed with it; -1 for an end that could not be opened.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    void close_master();
};

// Writes into fd (a pipe, socket or terminal) until it takes no more, as a reader that
// stays connected but stops reading leaves it; the bytes written. fd's own
// flags are as they were afterwards.
std::size_t fill_until_full(int fd);

// Reads what fd holds now, without waiting for more.
std::string read_available(int fd);

// Reads from fd for as long as something comes, until it has been quiet for
// `quiet`, calling between reads (e.g. to let a writer flush); what was read.
std::string read_while_flowing(int fd, Ms quiet, void (*between)() = nullptr);

}  // namespace felto_test
