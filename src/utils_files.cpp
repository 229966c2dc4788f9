// Paths and files: the executable's folder, path joining, file probes, and
// the one file felto writes (the capability dump).
//
// Invariant: a file is only ever replaced if it is a regular file. Whatever
// else a name leads to (a device node, a FIFO, a socket) is written in place,
// opened so that it never blocks, and keeps its own permissions.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils.h"

namespace {

// Room for a path the kernel hands back (a symbolic link's target, a
// temporary name beside it), which is not bound by the 260-byte limit.
constexpr std::size_t kLongPathSize = 4096;
// Symbolic links followed before a write gives up, as the kernel does.
constexpr int kMaxLinkHops = 40;
// How long a write to a device or FIFO may wait for room before it fails.
constexpr int kSpecialWriteMilliseconds = 1000;
// Temporary files are named ".<name>.tmp.<pid>.<n>" beside the target.
constexpr const char *kTempInfix = ".tmp.";

enum class WriteResult { Done, Failed, FolderRefused };

bool copy_bounded(char *out, std::size_t size, const char *text) {
    int n = std::snprintf(out, size, "%s", text);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// Writes all of data, waiting for room on a non-blocking descriptor until the
// deadline; a descriptor that never blocks simply writes.
bool write_all(int fd, const char *data, std::size_t len, std::int64_t deadline_ms) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

bool write_text_and_newline(int fd, const char *text, std::int64_t deadline_ms) {
    return write_all(fd, text, std::strlen(text), deadline_ms) && write_all(fd, "\n", 1, deadline_ms);
}

// Follows symbolic links at the end of path, so that a write replaces the
// file a link names, in that file's own folder, and the link itself stays.
// A name that is not a link, or does not exist yet, is its own target.
bool resolve_final_target(const char *path, char *out, std::size_t size) {
    if (!copy_bounded(out, size, path)) return false;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        char link[kLongPathSize];
        ssize_t n = ::readlink(out, link, sizeof link);
        if (n < 0) return true;  // not a link: later calls report real errors
        if (static_cast<std::size_t>(n) >= sizeof link) return false;
        link[n] = '\0';
        if (link[0] == '/') {
            if (!copy_bounded(out, size, link)) return false;
            continue;
        }
        const char *slash = std::strrchr(out, '/');
        std::size_t dir_len = slash ? static_cast<std::size_t>(slash - out) + 1 : 0;
        char joined[kLongPathSize];
        int m = std::snprintf(joined, sizeof joined, "%.*s%s", static_cast<int>(dir_len), out, link);
        if (m < 0 || static_cast<std::size_t>(m) >= sizeof joined) return false;
        if (!copy_bounded(out, size, joined)) return false;
    }
    errno = ELOOP;
    return false;
}

// The folder part of path ("." for a bare name) and the name part.
void split_path(const char *path, char *dir, std::size_t size, const char **base) {
    const char *slash = std::strrchr(path, '/');
    *base = slash ? slash + 1 : path;
    if (!slash)
        copy_bounded(dir, size, ".");
    else if (slash == path)
        copy_bounded(dir, size, "/");
    else
        std::snprintf(dir, size, "%.*s", static_cast<int>(slash - path), path);
}

// The pid in a temporary name ".<base>.tmp.<pid>.<n>", or 0 when the name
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

// An earlier felto that died while it wrote (stopped at start-up during a
// slow flush, say) left its temporary file behind; the next dump removes it.
void remove_stale_temps(const char *target) {
    char dir[kLongPathSize];
    const char *base = nullptr;
    split_path(target, dir, sizeof dir, &base);
    UniqueFd folder(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    for_each_dir_entry(folder.get(), [&](const char *name) {
        long long pid = temp_owner(name, base);
        if (pid <= 0 || pid > INT32_MAX || pid == ::getpid()) return;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return;  // its writer may live
        ::unlinkat(folder.get(), name, 0);
    });
}

// Creates a new, hidden temporary file beside target with the permissions
// a plain create would give (0666 less the umask).
int create_temp_beside(const char *target, char *tmp, std::size_t size) {
    const char *slash = std::strrchr(target, '/');
    int dir_len = slash ? static_cast<int>(slash - target) + 1 : 0;
    const char *base = target + dir_len;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        int n = std::snprintf(tmp, size, "%.*s.%s%s%d.%u", dir_len, target, base, kTempInfix,
                              static_cast<int>(::getpid()), attempt);
        if (n < 0 || static_cast<std::size_t>(n) >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// After a rename the folder's own entry must reach the disk too, or a power
// cut could bring back the old file, or none.
void sync_folder_of(const char *path) {
    char dir[kLongPathSize];
    const char *base = nullptr;
    split_path(path, dir, sizeof dir, &base);
    UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// A temporary file, flushed and renamed over target: a reader sees the old
// file or the new one, never a part. A file that is replaced keeps its owner
// and mode, as one written in place would; where its owner cannot be kept the
// caller writes in place instead.
WriteResult replace_atomically(const char *target, const char *text, const struct stat *old) {
    char tmp[kLongPathSize];
    UniqueFd fd(create_temp_beside(target, tmp, sizeof tmp));
    if (!fd) return errno == EACCES || errno == EPERM ? WriteResult::FolderRefused : WriteResult::Failed;
    bool ok = true;
    if (old) {
        // Giving a file its own owner back needs no privilege; another's needs
        // root, and without it the file is written in place instead.
        if (::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
            fd.reset();
            ::unlinkat(AT_FDCWD, tmp, 0);
            return WriteResult::FolderRefused;
        }
        ok = ::fchmod(fd.get(), old->st_mode & 07777) == 0;
    }
    // A regular file never makes a writer wait for a peer; no deadline needed.
    ok = ok && write_text_and_newline(fd.get(), text, INT64_MAX) && ::fsync(fd.get()) == 0;
    ok = (fd.reset() == 0) && ok;
    if (ok && ::rename(tmp, target) == 0) {
        sync_folder_of(target);
        return WriteResult::Done;
    }
    ::unlinkat(AT_FDCWD, tmp, 0);
    return WriteResult::Failed;
}

// Writes into the existing object itself, as a plain create-or-truncate write
// would, but never blocks: a FIFO without a reader, or a device without room,
// fails instead of holding start-up. Only a regular file is truncated.
bool write_in_place(const char *target, const char *text) {
    UniqueFd fd(::open(target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return false;
    bool ok = write_text_and_newline(fd.get(), text, monotonic_ms() + kSpecialWriteMilliseconds);
    if (ok && S_ISREG(st.st_mode)) ok = ::fsync(fd.get()) == 0;
    return (fd.reset() == 0) && ok;
}

}  // namespace

int UniqueFd::reset(int fd) {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = fd;
    return rc;
}

std::int64_t monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void get_module_path(char *out) {
    std::memset(out, 0, kPathMax);
    char exe[kPathMax + 1] = {};
    // A target of 260 bytes or more does not fit the path limit; taking a cut
    // prefix of it could name some other, existing folder.
    ssize_t n = ::readlink("/proc/self/exe", exe, kPathMax);
    if (n <= 0 || static_cast<std::size_t>(n) >= kPathMax) return;
    if (!is_file_exist(exe)) return;
    char *slash = std::strrchr(exe, '/');
    if (!slash) return;
    std::size_t len = static_cast<std::size_t>(slash - exe);
    std::memcpy(out, exe, len);
    out[len] = '\0';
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

// A regular file, or a name not taken yet, is replaced atomically. A regular
// file with other hard links is written in place, so that every name of it
// shows the new text; so is one whose folder refuses a temporary file (or
// whose owner a replacement could not keep) but which is itself writable.
// Anything else (device node, FIFO, socket) is written in place, never
// replaced, and a directory fails.
int write_buffer_to_file(const char *path, const char *text) {
    if (!path || !text) return -1;
    char target[kLongPathSize];
    if (!resolve_final_target(path, target, sizeof target)) return -1;
    remove_stale_temps(target);
    struct stat st;
    bool exists = ::stat(target, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return -1;
    if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return write_in_place(target, text) ? 1 : -1;
    switch (replace_atomically(target, text, exists ? &st : nullptr)) {
    case WriteResult::Done:
        return 1;
    case WriteResult::FolderRefused:
        return exists && write_in_place(target, text) ? 1 : -1;
    case WriteResult::Failed:
    default:
        return -1;
    }
}

// Only a regular file gets the public mode: a device node or FIFO that
// kivo.json leads to keeps the permissions the system gave it. The check and
// the change go through one open of the path, so nothing can be swapped in
// between.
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
    int rc = ::chmod(proc, 0664);
    if (rc != 0 && errno == ENOENT) rc = ::chmod(path, 0664);  // no /proc: the plain call
    return rc;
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
