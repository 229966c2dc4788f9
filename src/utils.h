// Shared helpers, the lowest layer of felto: the executable's folder, path
// joining, file probes and writes (utils_files.cpp); the diagnostic output,
// which never blocks (utils_output.cpp); and the child-process primitives
// (utils_child.cpp). Nothing here knows the service that uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

// The path limit used throughout: at most 260 characters in a path.
inline constexpr std::size_t kPathMax = 260;
// A buffer that receives a joined path must hold the path and its NUL.
inline constexpr std::size_t kPathBufferSize = kPathMax + 1;
// Slots of a child's argument vector: the name, 18 words and the null.
inline constexpr int kArgvSlots = 20;
// How long a child may ignore SIGABRT before it is sent SIGKILL.
inline constexpr int kStopGraceSeconds = 10;
// How long one stop signal waits for the child to end.
inline constexpr int kKillWaitMilliseconds = 1000;

// Owns one file descriptor and closes it on every path out of a scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the close's own result, which a write must check.
    int reset(int fd = -1);

private:
    int fd_;
};

// Calls visit(name) for every entry of the open folder dir_fd, read with
// getdents64 into a buffer on the stack (no heap: this also runs while
// supervising); false if the folder cannot be read.
template <typename Visit>
bool for_each_dir_entry(int dir_fd, Visit visit) {
    alignas(struct dirent64) char buf[512];
    for (;;) {
        ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t off = 0; off < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buf + off);
            off += entry->d_reclen;
            visit(entry->d_name);
        }
    }
}

// The monotonic clock in milliseconds: the one clock every wait is measured on.
std::int64_t monotonic_ms();

// ---------------------------------------------------------------------------
// Paths and files.

// Fills out (kPathMax bytes) with the running executable's folder, without a
// trailing "/" (empty for the root folder). Gives null, or, when the folder
// cannot be found or does not fit the path limit, what went wrong in words
// (out is then empty).
const char *get_module_path(char *out);
void str_combine_path_file(char *out, const char *dir, const char *name);
int is_file_exist(const char *path);
// Writes text and one line feed to path. A regular file (or none yet) is
// replaced atomically, keeping its owner and mode; a device or FIFO is written
// in place, without ever blocking. Links are followed only as the kernel
// follows them for felto; whatever cannot be learnt for certain fails the
// write and leaves the file as it was. 1 on success, -1 on failure.
int write_buffer_to_file(const char *path, const char *text);
// The same, and a regular file it writes gets mode 0664, set on the
// descriptor written before the file takes the name (a device or FIFO keeps
// its own mode). A mode that cannot be set fails the write.
int write_buffer_to_file_as_public(const char *path, const char *text);
// Sets mode 0664 on a regular file; anything else keeps its own mode (-1).
int file_mode_as_public(const char *path);
int folder_mode_as_public(const char *path);
// The calls of the writes above whose own failure (a disk error, no /proc)
// must end a write. Each is defined weak, calling the C library; the fault
// tests link definitions that fail on demand.
struct stat;
namespace file_calls {
int open(const char *path, int flags, mode_t mode);
int openat(int folder, const char *name, int flags, mode_t mode);
int fstat(int fd, struct stat *st);
int fstatat(int folder, const char *name, struct stat *st, int flags);
ssize_t readlink(const char *path, char *out, std::size_t size);
int fchown(int fd, uid_t uid, gid_t gid);
int fchmod(int fd, mode_t mode);
int fsync(int fd);
}  // namespace file_calls
int folder_create(const char *path);
void remove_file(const char *path);
void my_sleep(int seconds);

// ---------------------------------------------------------------------------
// Diagnostic output. Every line felto writes goes through here, and nothing
// here ever blocks: a line goes out whole within a short deadline or is
// dropped and counted, and the count is reported on its stream before the
// next line that gets through.

// Nonzero: debugprint writes. Set from felto.ini's DebugEn at start-up.
extern int gDebugEn;

enum class OutputStream : unsigned char { Out, Err };
// How serious a line is, for a log that records it (the journal).
enum class Severity : unsigned char { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Finds out what felto's stdout and stderr are (a socket, the journal, any
// other stream, or closed) and sets up the timer that bounds a write. Called
// early in main; a second call starts afresh from what fds 1 and 2 are then.
// A count of lost lines not yet reported when the process exits gets one
// last try then.
void output_open_streams();
// Writes one whole message, or counts it as lost; never blocks.
void output_write(OutputStream stream, Severity severity, const char *text, std::size_t len);
void output_printf(OutputStream stream, Severity severity, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// "what: <error text of errno>" on stderr, as perror writes it, at warning
// priority unless told otherwise.
void output_error(const char *what, Severity severity = Severity::Warning);
// Copies len bytes of text into out (size bytes), each control byte (below
// 0x20, and 0x7f) written as the four characters "\xNN". Stops before an
// escape or byte that would not fit;
// gives the length written. Other bytes, UTF-8 included, stay as they are.
std::size_t neutralise_controls(char *out, std::size_t size, const char *text, std::size_t len);
// For a freshly forked child, before exec: one attempt, only if the stream
// has room.
void output_write_from_child(const char *text, std::size_t len);

// Diagnostic output on stderr, only while gDebugEn is nonzero.
void debugprint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Child processes.

int process_launch(int *pid, const char *dir, const char *name, const char *param);
int is_process_running(int pid);
void process_kill(int pid);
void str_split_to_array(char **out, char *text, const char *delims, int max);
void str_array_null(char **arr, int count);

// The launcher remembers its one child so that the probe and the stop reach
// that process only, never another that later gets the same pid. The child
// leads its own process group, the job, which the stop's signals reach as a
// whole; is_process_running finds the child gone once it has ended (and
// then asks what is left of its group to stop), and child_end_job reaps it.
// child_record_reaped is async-signal-safe: the SIGCHLD handler calls it.
void child_record_reaped(int pid, int wait_status);
// How the recorded child ended (a wait status), once its end has been seen.
bool child_last_end(int *wait_status);
void child_record_forget();
// True once the stop has spent its grace and its SIGKILL passes and the
// child is still there (it cannot be signalled, or does not die): waiting
// longer would never end.
bool child_unstoppable();
// While process_kill waits for its child it also watches fd, and calls
// on_ready when fd can be read: the service hands in its wake-up pipe, so
// that what its signal handlers recorded is written without delay.
void child_wait_also_on(int fd, void (*on_ready)());
// Once the child has been found gone: SIGKILL to what is left of its group,
// then the child is reaped. 1 when nothing of the last job is held any more
// (*notice_pid is the pid of a child reaped here that ended by itself, whose
// notice is due, or 0); 0 while the child cannot be reaped yet, to be tried
// again on the next pass, never launching beside it.
int child_end_job(int *notice_pid);

// Whether the last launched program started: its exec succeeded, or failed
// with an errno. Learned from a close-on-exec pipe, without waiting.
enum class ExecReport : unsigned char { None, Started, Failed };
// The descriptor to watch for the report, -1 when none is awaited.
int child_exec_report_fd();
// The report, once it has come (a failure's errno in *exec_errno).
ExecReport child_take_exec_report(int *exec_errno);

// What a launched child must start with: felto's inherited signal mask and
// dispositions and its inherited descriptors, captured first thing in main,
// before felto changes or opens anything.
void child_capture_inherited_state();
