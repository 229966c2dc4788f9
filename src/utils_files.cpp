// Paths and files: the executable's folder, path joining, file probes, and
// the one file felto writes (the capability dump).
//
// Invariant: a file is only ever replaced if it is a regular file. Whatever
// else a name leads to (a device node, a FIFO, a socket) is written in place,
// opened so that it never blocks, and keeps its own permissions.
//
// Invariant: every check and change is made on the descriptor felto opened,
// never again through the name. Links are followed only by the kernel, in
// that one open, under the rules it applies to felto (fs.protected_symlinks,
// protected_regular, protected_fifos). A replacement works inside a folder
// descriptor felto holds, after checking that the name there still leads to
// the file it opened. A call that fails is a failed write, never an answer:
// its own failure (a disk error, no /proc) leaves unknown what the write
// needed to know or do, so each call below ends the write when it fails.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils.h"

namespace {

// How long a write to a device or FIFO may wait for room before it fails.
constexpr int kSpecialWriteMilliseconds = 1000;
// Temporary files are named ".<name>.tmp.<pid>.<random>" beside the target.
constexpr const char *kTempInfix = ".tmp.";
// The mode argument that asks a write to keep the file's own mode.
constexpr mode_t kKeepMode = static_cast<mode_t>(-1);

enum class WriteResult { Done, Failed, FolderRefused };

bool write_text_and_newline(int fd, const char *text, std::int64_t deadline_ms) {
    return write_all(fd, text, std::strlen(text), deadline_ms) && write_all(fd, "\n", 1, deadline_ms);
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True only when name in folder is, itself and not through a link, the file
// felto opened; false as well when that cannot be learnt.
bool name_leads_to(int folder, const char *name, const struct stat &opened) {
    struct stat now;
    // A look that fails is not "another file": it leaves the name unknown.
    return ::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, opened);
}

// Opens the folder that holds the file open on fd, and gives the file's name
// there (within where, which receives the folder's path). The kernel records
// where it found the file; that folder is opened and then checked to hold the
// very file under that name, so a folder or link swapped in since is refused.
int open_folder_of(int fd, const struct stat &opened, char *where, std::size_t size, const char **name) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // Without /proc (or with its read failing) where the file lies is
    // unknown, and so is the folder to replace it in.
    ssize_t n = ::readlink(proc, where, size);
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    where[n] = '\0';
    char *slash = std::strrchr(where, '/');
    if (where[0] != '/' || !slash) {  // not a place in the file system
        errno = ENOENT;
        return -1;
    }
    *slash = '\0';
    *name = slash + 1;
    // A folder felto cannot open is no folder it may replace the file in.
    UniqueFd folder(::open(slash == where ? "/" : where, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return -1;
    if (!name_leads_to(folder.get(), *name, opened)) {
        errno = ESTALE;
        return -1;
    }
    return folder.release();
}

// The temporary file of a replacement, and the threat each guard answers:
// - another user of a shared folder taking its name first, or planting a
//   link under it: the name is random, created exclusively, never through a
//   link (random_temp_name, open_temp);
// - SIGINT or SIGTERM at start-up, whose default action ends felto while the
//   file exists: both are held over its life (StopSignalsHeld);
// - a felto killed outright meanwhile (SIGKILL, a power cut), which leaves
//   it behind: the next dump removes it (remove_stale_temps).

// The pid in a temporary name ".<base>.tmp.<pid>.<random>", or 0 when the name
// is not one of ours for this base.
long long temp_owner(const char *entry, const char *base) {
    std::size_t base_len = std::strlen(base);
    std::size_t infix_len = std::strlen(kTempInfix);
    if (entry[0] != '.' || std::strlen(entry) < 1 + base_len + infix_len ||
        std::memcmp(entry + 1, base, base_len) != 0 || std::memcmp(entry + 1 + base_len, kTempInfix, infix_len) != 0)
        return 0;
    char *end = nullptr;
    long long pid = std::strtoll(entry + 1 + base_len + infix_len, &end, 10);
    return pid > 0 && end && *end == '.' ? pid : 0;
}

// Removes the temporary files of earlier dumps whose writer is gone.
void remove_stale_temps(int folder, const char *base) {
    for_each_dir_entry(folder, [&](const char *name) {
        long long pid = temp_owner(name, base);
        if (pid <= 0 || pid > INT32_MAX || pid == ::getpid()) return;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return;  // its writer may live
        ::unlinkat(folder, name, 0);
    });
}

// A name nobody can guess, ".<base>.tmp.<pid>.<16 hex digits>": the pid lets
// a later dump find a file whose writer died, the random part keeps another
// user from taking the name first in a shared folder.
bool random_temp_name(char *tmp, std::size_t size, const char *base) {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // No entropy yet (early boot): the clock's nanoseconds, which no
        // other user can read back in time to take the name.
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        bits = (static_cast<std::uint64_t>(ts.tv_sec) << 32) ^ static_cast<std::uint64_t>(ts.tv_nsec) ^
               (bits * 0x9e3779b97f4a7c15ull);
    }
    int n = std::snprintf(tmp, size, ".%s%s%d.%016llx", base, kTempInfix, static_cast<int>(::getpid()),
                          static_cast<unsigned long long>(bits));
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Creates a temporary file for base in folder under a random name, never
// one that exists or a link (tmp receives the name).
int open_temp(int folder, const char *base, char *tmp, std::size_t size) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!random_temp_name(tmp, size, base)) return -1;
        int fd = ::openat(folder, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Holds SIGINT and SIGTERM for the life of a temporary file; whatever came
// meanwhile acts the moment the file is renamed or removed.
class StopSignalsHeld {
public:
    StopSignalsHeld() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &stop, &old_);
    }
    ~StopSignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld &) = delete;
    StopSignalsHeld &operator=(const StopSignalsHeld &) = delete;

private:
    sigset_t old_;
};

// A temporary file, given the old file's owner and the mode, flushed and
// renamed over name: a reader sees the old file or the new one, never a part.
// Where the owner cannot be kept the caller writes in place instead.
WriteResult replace_atomically(int folder, const char *name, const struct stat &old, mode_t mode, const char *text) {
    StopSignalsHeld held;  // released last, once no temporary file is left
    char tmp[kLongPathSize];
    UniqueFd fd(open_temp(folder, name, tmp, sizeof tmp));
    if (!fd) return errno == EACCES || errno == EPERM ? WriteResult::FolderRefused : WriteResult::Failed;
    auto discard = [&] { ::unlinkat(folder, tmp, 0); };
    // Giving a file its own owner back needs no privilege; another's needs
    // root, and without it the file is written in place instead.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        fd.reset();
        discard();
        return WriteResult::FolderRefused;
    }
    // A file that cannot be given its mode must not take the name with
    // another: a mode that fails fails the write.
    bool ok = ::fchmod(fd.get(), mode == kKeepMode ? old.st_mode & 07777 : mode) == 0;
    // A regular file never makes a writer wait for a peer; no deadline needed.
    // Not flushed, the new text could be lost after the rename, the old with it.
    ok = ok && write_text_and_newline(fd.get(), text, INT64_MAX) && ::fsync(fd.get()) == 0;
    ok = (fd.reset() == 0) && ok;
    // A name that no longer leads to the file felto opened is not replaced.
    if (!ok || !name_leads_to(folder, name, old) || ::renameat(folder, tmp, folder, name) != 0) {
        discard();
        return WriteResult::Failed;
    }
    // The folder's own entry must reach the disk too, or a power cut could
    // bring back the old file, or none.
    return ::fsync(folder) == 0 ? WriteResult::Done : WriteResult::Failed;
}

// Writes into the opened file itself; the descriptor never blocks, so a
// device without room fails instead of holding start-up. Only a regular file
// is truncated, flushed and given the mode.
bool write_in_place(UniqueFd &fd, const struct stat &st, mode_t mode, const char *text) {
    bool regular = S_ISREG(st.st_mode);
    // A mode that cannot be set fails the write, as it does for a replacement.
    if (regular && mode != kKeepMode && (st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)
        return false;
    if (regular && ::ftruncate(fd.get(), 0) != 0) return false;
    bool ok = write_text_and_newline(fd.get(), text, monotonic_ms() + kSpecialWriteMilliseconds);
    // A flush that fails leaves the text on the disk unknown.
    if (ok && regular) ok = ::fsync(fd.get()) == 0;
    return (fd.reset() == 0) && ok;
}

// A regular file (or none yet) with one name is replaced atomically in its
// folder. One with other hard links is written in place, so that every name
// of it shows the new text; so is one whose folder refuses a temporary file
// (or whose owner a replacement could not keep). Anything else (device node,
// FIFO) is written in place and keeps its own mode; a directory or a FIFO
// without a reader fails at the open. mode is kKeepMode or the mode a
// regular file gets, set on the descriptor written.
int write_file(const char *path, const char *text, mode_t mode) {
    if (!path || !text) return -1;
    // Only ENOENT says that nothing stands under the name yet; any other
    // failure leaves that unknown.
    UniqueFd probe(::open(path, O_PATH | O_CLOEXEC));
    if (!probe && errno != ENOENT) return -1;
    bool created = !probe;
    probe.reset();
    // The one open that follows links, as a plain create would: the kernel
    // refuses what its link and sticky-folder rules forbid felto. O_NONBLOCK:
    // a FIFO without a reader fails here rather than waiting for one.
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    // What the opened file is decides how it is written; unknown, it is not.
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return write_in_place(fd, st, kKeepMode, text) ? 1 : -1;
    if (st.st_nlink > 1) return write_in_place(fd, st, mode, text) ? 1 : -1;

    char where[kLongPathSize];
    const char *name = nullptr;
    UniqueFd folder(open_folder_of(fd.get(), st, where, sizeof where, &name));
    if (!folder) return -1;
    remove_stale_temps(folder.get(), name);
    WriteResult result = replace_atomically(folder.get(), name, st, mode, text);
    if (result == WriteResult::FolderRefused) result = write_in_place(fd, st, mode, text) ? WriteResult::Done : WriteResult::Failed;
    // The empty file the open created is taken back, if it is still there.
    if (result != WriteResult::Done && created && name_leads_to(folder.get(), name, st))
        ::unlinkat(folder.get(), name, 0);
    return result == WriteResult::Done ? 1 : -1;
}

}  // namespace


const char *get_module_path(char *out) {
    std::memset(out, 0, kPathMax);
    // Read whole, whatever its length: a cut path could name some other,
    // existing folder.
    char exe[kLongPathSize + 1] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, kLongPathSize);
    if (n < 0) {
        static char why[96];
        std::snprintf(why, sizeof why, "readlink(/proc/self/exe): %s", error_text(errno));
        return why;
    }
    if (static_cast<std::size_t>(n) >= kLongPathSize) return "its path is too long to read";
    if (!is_file_exist(exe)) return "the executable was removed";
    const char *slash = std::strrchr(exe, '/');
    if (!slash) return "its path is not absolute";
    std::size_t len = static_cast<std::size_t>(slash - exe);
    if (len >= kPathMax) return "its path is longer than 259 bytes";
    std::memcpy(out, exe, len);
    out[len] = '\0';
    return nullptr;
}

void str_combine_path_file(char *out, const char *dir, const char *name) {
    if (!out || !dir || !name) return;
    std::size_t dir_len = std::strlen(dir);
    std::size_t name_len = std::strlen(name);
    if (dir_len + name_len + 1 > kPathMax) return;
    std::memcpy(out, dir, dir_len);
    out[dir_len] = '/';
    std::memcpy(out + dir_len + 1, name, name_len + 1);
}

int is_file_exist(const char *path) {
    return path && ::access(path, F_OK) == 0 ? 1 : 0;
}

int write_buffer_to_file(const char *path, const char *text) { return write_file(path, text, kKeepMode); }

int write_buffer_to_file_as_public(const char *path, const char *text) { return write_file(path, text, 0664); }

// Only a regular file gets the public mode: a device node or FIFO keeps the
// permissions the system gave it. The check and the change go through one
// open of the path, so nothing can be swapped in between; without /proc the
// change fails rather than going through the name again. (The dump sets its
// mode on the file it writes instead: write_buffer_to_file_as_public.)
int file_mode_as_public(const char *path) {
    if (!path) return -1;
    UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
    return ::chmod(proc, 0664);
}

int folder_mode_as_public(const char *path) {
    return ::chmod(path, 0755);
}

int folder_create(const char *path) {
    struct stat st;
    if (::stat(path, &st) != 0) ::mkdir(path, 0755);
    return 0;
}

void remove_file(const char *path) {
    if (is_file_exist(path)) std::remove(path);
}

void my_sleep(int seconds) {
    struct timespec ts = {seconds, 0};
    ::nanosleep(&ts, nullptr);
}
