// Shared helpers, the lowest layer of felto; they call nothing above them.
// The clock, the wake-up and the one wait (utils_wait.cpp); paths and files
// (utils_files.cpp); safe text and error texts (utils_text.cpp); the
// diagnostic output, which never blocks (utils_output.cpp); what a new process inherits (utils_inherit.cpp); the
// processes felto starts (utils_process.cpp); the launch (utils_launch.cpp);
// and the job (utils_job.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

// The path limit used throughout: at most 260 characters in a path.
inline constexpr std::size_t kPathMax = 260;
// A buffer that receives a joined path must hold the path and its NUL.
inline constexpr std::size_t kPathBufferSize = kPathMax + 1;
// Room for a path the kernel hands back, which the 260-byte limit does not bind.
inline constexpr std::size_t kLongPathSize = 4096;
// A text value of the configuration holds at most 255 bytes and its NUL.
inline constexpr std::size_t kConfigTextSize = 256;
// Slots of a child's argument vector: the name, 18 words and the null.
inline constexpr int kArgvSlots = 20;
// The most felto reads of a pipe from outside at one wake-up: whatever
// floods it, the deadline is looked at between two such reads.
inline constexpr std::size_t kReadQuantum = 16384;

// ---------------------------------------------------------------------------
// The timings, all of them. The shipped units' timeouts are checked against
// these numbers (tests/packaging/unit_verify.sh reads them here).

// One supervision pass.
inline constexpr int kPassMilliseconds = 1000;
// The stop: how long the job may ignore SIGABRT before it is sent SIGKILL,
// how long one stop signal waits for the child, and how many passes send
// SIGKILL before felto gives up.
inline constexpr int kStopGraceSeconds = 10;
inline constexpr int kKillWaitMilliseconds = 1000;
inline constexpr int kKillPasses = 3;
// The hardware library's whole query, and how long felto waits for its
// helper once it has been sent SIGKILL at that deadline.
inline constexpr int kKivoDeadlineMs = 30000;
inline constexpr int kKivoKillGraceMs = 1000;

struct Timings {
    int pass_ms;
    int stop_grace_ms;
    int kivo_deadline_ms;
};
inline constexpr Timings kShippedTimings = {kPassMilliseconds, kStopGraceSeconds * 1000, kKivoDeadlineMs};
// felto_fastpass, a build for the tests only: short passes, a short query
// deadline and a short grace.
inline constexpr Timings kFastPassTimings = {50, 2000, 3000};
// The timings in force, chosen once by main for the build.
extern Timings gTimings;

// ---------------------------------------------------------------------------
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
    // Closes now and gives the close's own result, which a write must check.
    int reset(int fd = -1) {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = fd;
        return rc;
    }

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

// ---------------------------------------------------------------------------
// The clock, the wake-up and the wait (utils_wait.cpp).

// The monotonic clock in milliseconds: the one clock every wait is measured on.
std::int64_t monotonic_ms();
// The wake-up: a byte in a pipe, which a signal handler writes and a wait
// sees, even one that began after the signal came.
bool wake_open();
// Async-signal-safe; a full pipe already holds a wake-up.
void wake_up();
// The descriptor a wait watches for it (-1 before wake_open).
int wake_fd();
// Takes the wake-ups that came; the waiter that serves them calls it.
void wake_drain();
// A handler that only wakes: for a signal whose news a waiter reads itself.
void wake_on_signal(int sig);
// Waits until one of fds is ready or deadline_ms has come; a signal may end
// it early, nothing makes it later. The count of ready descriptors (their
// revents set), 0 at the deadline or when a signal came, -1 when poll failed
// (errno; the wait then still lasted until the deadline or a signal).
int poll_until(std::int64_t deadline_ms, struct pollfd *fds, int count);
// Writes all of data to fd; a descriptor without room is waited for until
// deadline_ms (INT64_MAX: a blocking descriptor). false with errno on failure.
bool write_all(int fd, const void *data, std::size_t len, std::int64_t deadline_ms);

// ---------------------------------------------------------------------------
// Paths and files (utils_files.cpp).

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
int folder_create(const char *path);
void remove_file(const char *path);
void my_sleep(int seconds);

// ---------------------------------------------------------------------------
// Diagnostic output (utils_output.cpp). Every line felto writes goes through
// here, and nothing here ever blocks: a line goes out whole within a short
// deadline or is dropped and counted, and the count is reported on its
// stream before the next line that gets through.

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
// In the hardware library's helper, whose stdout and stderr are pipes to
// felto: lines go whole into them, each with its priority prefix.
void output_open_helper_streams();
// Writes one whole message, or counts it as lost; never blocks.
void output_write(OutputStream stream, Severity severity, const char *text, std::size_t len);
void output_printf(OutputStream stream, Severity severity, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// "what: <error text of errno>" on stderr, as perror writes it, at warning
// priority unless told otherwise.
void output_error(const char *what, Severity severity = Severity::Warning);
// The text of an error number, as perror gives it ("Unknown error N" for a
// number without one); never null. Async-signal-safe.
const char *error_text(int err);
// Copies len bytes of text from outside into out (size bytes) as safe text
// (utils_text.cpp): well-formed UTF-8 unchanged, every control character
// (C0, DEL, C1) and every byte of no well-formed sequence as "\xNN" of its
// bytes. Stops before a character that would not fit whole; gives the
// length written, at most 4 * len.
std::size_t make_text_safe(char *out, std::size_t size, const char *text, std::size_t len);
// For a freshly forked child, before exec: one attempt, only if the stream
// has room.
void output_write_from_child(const char *text, std::size_t len);

// Diagnostic output on stderr, only while gDebugEn is nonzero.
void debugprint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// What felto was started with (utils_inherit.cpp): every process felto starts
// (the child, and the hardware library's helper) starts with it.

// Captures felto's inherited signal mask, the dispositions of the signals
// felto changes, and its open descriptors: first thing in main, before felto
// changes or opens anything.
void inherited_capture();
// Every descriptor felto did not inherit becomes close-on-exec. felto itself
// never execs, so this changes nothing for it.
void inherited_close_others_on_exec();
// In a freshly forked process (fork_clean): the signals felto changed get
// their inherited dispositions back, and the signal mask becomes the one
// felto was started with (parent_mask, felto's mask at the fork, when
// nothing was captured). Async-signal-safe.
void inherited_restore_signals(const sigset_t &parent_mask);

// ---------------------------------------------------------------------------
// The processes felto starts (utils_process.cpp): the job's child and the
// hardware library's helper, each the leader of a process group of its own.

// Forks with every signal blocked, so that no handler of felto's runs in the
// new process before it has put back what felto was started with
// (inherited_restore_signals). The parent's mask is back as it was when this
// returns there; *parent_mask receives it in both processes.
pid_t fork_clean(sigset_t *parent_mask);

struct GroupLeader {
    int pid;          // 0: none
    int pidfd;        // -1 where the kernel has none
    bool ended;       // its end was seen; it is held unreaped
    bool reaped;      // its pid may belong to another process now
    int wait_status;  // how it ended, once ended
};
inline constexpr GroupLeader kNoLeader = {0, -1, false, false, 0};

// Starts following pid (felto's child, which leads its group).
void leader_follow(GroupLeader &l, int pid);
// Forgets the leader (its pidfd is closed), reaped or not.
void leader_forget(GroupLeader &l);
// Whether the leader has ended, without reaping it: 1 ended (its status is
// kept), 0 running, -1 felto cannot tell (errno says why).
int leader_check_end(GroupLeader &l);
// sig to the leader's group while the leader is unreaped; to the leader
// alone while it has not made its group yet. -1 (ESRCH) once reaped.
int leader_signal_group(GroupLeader &l, int sig);
// Reaps the ended leader; false while waitpid fails (reported).
bool leader_reap(GroupLeader &l);
// How a process ended, from its wait status: "exited with status 3",
// "killed by signal 9 (KILL)". Gives out.
const char *how_it_ended(int wait_status, char *out, std::size_t size);

// ---------------------------------------------------------------------------
// The processes below felto (utils_tree.cpp), of which felto is the child
// subreaper: whatever they start, in whatever group or session, stays below
// felto.

// Sends sig (0: none) to every process below felto but those of group
// skip_group (one already signalled as a whole) and the strays, each only
// once felto has proven it is the process it found. The count of processes
// found (zombies included), or -1 when felto's own children could not be
// read (reported).
int signal_descendants(int sig, int skip_group);
// The processes below felto now, left by the hardware library's query after
// its kill grace (stuck in the kernel), become strays: never the job's.
void note_strays();
// A reaped process is no stray any more.
void forget_stray(int pid);

// ---------------------------------------------------------------------------
// The launch (utils_launch.cpp).

int process_launch(int *pid, const char *dir, const char *name, const char *param);
void str_split_to_array(char **out, char *text, const char *delims, int max);
void str_array_null(char **arr, int count);

// Whether the last launched program started: its exec succeeded, or failed
// with an errno. Learned from a close-on-exec pipe, without waiting.
enum class ExecReport : unsigned char { None, Started, Failed };
// The descriptor to watch for the report, -1 when none is awaited.
int exec_report_fd();
// The report, once it has come (a failure's errno in *exec_errno).
ExecReport exec_report_take(int *exec_errno);

// ---------------------------------------------------------------------------
// The job (utils_job.cpp): the child felto launched last, which leads a
// process group of its own in a session of its own, and every process below
// felto.

// The launch hands its child to the job.
void job_begin(int pid);
int is_process_running(int pid);
// process_kill sends SIGABRT; process_kill_with the signal given. Each goes
// to the child's group while the child runs and to every other process of
// the job, then waits kKillWaitMilliseconds at most for the child to end
// (signals do not end the wait early). Neither reaps.
void process_kill(int pid);
void process_kill_with(int pid, int sig);
// Whether the job's child has ended (its end seen, or reaped).
bool job_has_ended();
// Sees the child's end, once, sends what is left of its group group_signal
// (0: none) while the child proves the group's id, and reaps it. True, with
// its pid and wait status, for an end not taken before.
bool job_take_end(int group_signal, int *pid, int *wait_status);
// The processes of the job left besides a reaped child (1 when that cannot
// be known).
int job_processes_left();
// Ends what is left of an ended job: SIGKILL to every process of it. True
// once no process of the last job is left; false while the child has not
// ended or cannot be reaped, or something of the job was still found.
bool job_finish();
// Reaps one ended child of felto's other than the job's child and held (a
// process reaped by rules of its own): a process of the job that came back
// to felto, or a stray. Its pid, or 0 when there is none.
int reap_other_child(int held, int *wait_status);
