// Shared helpers, the lowest layer of felto: the executable's folder, path
// joining, file probes and writes (utils_files.cpp); the diagnostic output,
// which never blocks (utils_output.cpp); what a new process inherits
// (utils_inherit.cpp); the process groups felto leads (utils_process.cpp);
// the launch (utils_launch.cpp); and the job (utils_job.cpp). Nothing here
// knows the service that uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

// The path limit used throughout: at most 260 characters in a path.
inline constexpr std::size_t kPathMax = 260;
// A buffer that receives a joined path must hold the path and its NUL.
inline constexpr std::size_t kPathBufferSize = kPathMax + 1;
// Slots of a child's argument vector: the name, 18 words and the null.
inline constexpr int kArgvSlots = 20;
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
// What felto was started with (utils_inherit.cpp): every process felto starts
// (the child, and the hardware library's helper) starts with it.

// Captures felto's inherited signal mask, the dispositions of the signals
// felto changes, and its open descriptors: first thing in main, before felto
// changes or opens anything.
void child_capture_inherited_state();
// Every descriptor felto did not inherit becomes close-on-exec. felto itself
// never execs, so this changes nothing for it.
void inherited_close_others_on_exec();
// The mask a new process must start with: the captured one, else fallback.
sigset_t inherited_mask_or(const sigset_t &fallback);
// In a freshly forked process: the signals felto changed get their inherited
// dispositions back, and mask becomes the signal mask. Async-signal-safe.
void inherited_restore_signals(const sigset_t &mask);

// ---------------------------------------------------------------------------
// Process groups felto leads (utils_process.cpp): the job, and the hardware
// library's helper, each lead a group of their own, signalled only while its
// leader is unreaped.

struct GroupLeader {
    int pid;          // 0: none
    int pidfd;        // -1 where the kernel has none: waits then poll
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
// Waits, until deadline_ms at most, for the leader's end or one of the extra
// descriptors: by its pidfd, else polling in short steps. A signal ends the
// wait early; the deadline never moves. 1 once the leader has ended, 0 when
// it has not (yet: an extra descriptor may be ready), -1 when a call failed.
int leader_wait(GroupLeader &l, std::int64_t deadline_ms, struct pollfd *extra, int extra_count);
// sig to the leader's group while the leader is unreaped; to the leader
// alone while it has not made its group yet. -1 (ESRCH) once reaped.
int leader_signal_group(GroupLeader &l, int sig);
// Whether the ended leader's group has another member. A look at /proc that
// fails counts as "yes": the leader is then held until the group is killed.
bool leader_group_has_others(const GroupLeader &l);
// Reaps the ended leader; false while waitpid fails (reported).
bool leader_reap(GroupLeader &l);

// Writes all of data to fd; a descriptor without room is waited for until
// deadline_ms (INT64_MAX: a blocking descriptor). false with errno on failure.
bool write_all(int fd, const void *data, std::size_t len, std::int64_t deadline_ms);

// ---------------------------------------------------------------------------
// The launch (utils_launch.cpp).

int process_launch(int *pid, const char *dir, const char *name, const char *param);
void str_split_to_array(char **out, char *text, const char *delims, int max);
void str_array_null(char **arr, int count);

// Whether the last launched program started: its exec succeeded, or failed
// with an errno. Learned from a close-on-exec pipe, without waiting.
enum class ExecReport : unsigned char { None, Started, Failed };
// The descriptor to watch for the report, -1 when none is awaited.
int child_exec_report_fd();
// The report, once it has come (a failure's errno in *exec_errno).
ExecReport child_take_exec_report(int *exec_errno);

// ---------------------------------------------------------------------------
// The job (utils_job.cpp): the child felto launched last, which leads a
// process group of its own in a session of its own, and that group. The
// probe and the stop's signals reach felto's own child and its group only:
// once reaped, the child is never probed or signalled again.

// The launch hands its child to the job.
void job_begin(int pid);
int is_process_running(int pid);
// process_kill sends SIGABRT; process_kill_with the signal given. Each goes
// to the job's whole group, then waits kKillWaitMilliseconds at most for the
// child to end. Neither reaps it.
void process_kill(int pid);
void process_kill_with(int pid, int sig);
// Whether the job's child has ended (its end seen, or reaped).
bool job_has_ended();
// While process_kill waits for the child it also watches fd, and calls
// on_ready when fd can be read: the service hands in its wake-up pipe, so
// that what its signal handlers recorded is served without delay.
void job_wait_also_on(int fd, void (*on_ready)());
// Sees the job's end, once: what is left of its group is sent SIGABRT, and
// the child is reaped at once unless its group still has other members,
// whose id its pid must go on proving. True, with its pid and wait status,
// for an end not taken before.
bool job_take_end(int *pid, int *wait_status);
// Ends what is left of an ended job: SIGKILL to its group, then the child is
// reaped. True when nothing of the last job is held any more; false while the
// child has not ended or cannot be reaped yet.
bool job_finish();
// How the job's child ended (a wait status), once its end has been seen.
bool child_last_end(int *wait_status);
void child_record_forget();
// Reaps one ended child of felto's that is not the job's (none is expected);
// its pid, or 0 when there is none.
int reap_other_child(int *wait_status);
