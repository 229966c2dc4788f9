// Pipes for the tests of felto's output: a pipe that closes its ends, one
// filled until it takes no more (a reader that stopped reading), and reading
// what a stream holds.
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

// Writes into fd (a pipe or socket) until it takes no more, as a reader that
// stays connected but stops reading leaves it; the bytes written. fd's own
// flags are as they were afterwards.
std::size_t fill_until_full(int fd);

// Reads what fd holds now, without waiting for more.
std::string read_available(int fd);

// Reads from fd for as long as something comes, until it has been quiet for
// `quiet`, calling between reads (e.g. to let a writer flush); what was read.
std::string read_while_flowing(int fd, Ms quiet, void (*between)() = nullptr);

}  // namespace felto_test
