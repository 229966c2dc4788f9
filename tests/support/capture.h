// Captures this test process's stdout and stderr for a unit test. The
// capture is at the descriptor level, so stdio, plain writes and a forked
// child that inherits the streams all land in it.
#pragma once

#include <functional>
#include <string>

namespace felto_test {

// Both streams go to memory from construction until release() or the end of
// the scope; out() and err() give what was written so far.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    std::string out() const;
    std::string err() const;
    void release();  // the streams go back to where they went before

private:
    struct Redirect {
        int stream = -1;  // 1 or 2
        int saved = -1;   // where it went before
        int memory = -1;  // where it goes now
    };
    static Redirect redirect(int stream);
    static std::string written(const Redirect &r);
    Redirect out_, err_;
    bool active_ = false;
};

struct Captured {
    std::string out;
    std::string err;
};
// Runs call under an OutputCapture.
Captured capture_output(const std::function<void()> &call);

}  // namespace felto_test
