// Files for the tests: temporary folders, whole-file reads and writes, what
// stands under a name (mode, link, folder), and scoped process settings that
// decide what a write does (umask, file-size limit).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace felto_test {

// A fresh folder under TMPDIR (or /tmp), removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes all of bytes to fd, as far as the descriptor takes them; false if
// it stopped short. Safe in a forked child (write(2) alone).
bool write_whole(int fd, const std::string &bytes);
// Replaces path with exactly these bytes (NUL bytes included) and this mode.
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
std::string read_file(const std::string &path);  // "" if it cannot be read
bool file_exists(const std::string &path);       // follows links
void copy_file(const std::string &from, const std::string &to, mode_t mode = 0755);
std::string real_path(const std::string &path);  // the path itself if it cannot be resolved

// What stands under a name, without following a link at the name itself
// (except mode_of, which reports the file a link names).
mode_t mode_of(const std::string &path);  // permission bits, or (mode_t)-1 if absent
bool is_symlink(const std::string &path);
bool is_directory(const std::string &path);
std::string link_target(const std::string &path);  // "" if it is no link
// The entries of a folder, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string &dir);
// Temporary files that an atomic write leaves beside its target (".tmp.").
std::vector<std::string> temp_leftovers(const std::string &dir);
// Everything a folder holds, folders within it included, one line a name:
// its type, mode, owner and what it is (a file's bytes, a link's target, a
// device's number). Two equal states mean nothing in it was changed.
std::string state_of(const std::string &dir);

// Sets the process's umask for one scope, so that a mode a test sees comes
// from the code under test and not from the umask the run began with.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

// Lowers this process's file-size limit for one scope, with SIGXFSZ ignored,
// so that a write past it fails with EFBIG as a full disk would make it fail.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit &) = delete;
    ScopedFileSizeLimit &operator=(const ScopedFileSizeLimit &) = delete;

private:
    struct rlimit old_limit_ {};
    struct sigaction old_action_ {};
};

// Sets a kernel setting under /proc/sys (e.g. "fs/protected_symlinks") for
// one scope and puts the old value back. ok() is false where it could not be
// set (not root, or a read-only /proc/sys). Tests that run at the same time
// take turns (a lock file per setting), so that one putting the old value
// back never pulls the setting from under another.
class ScopedSysctl {
public:
    ScopedSysctl(const std::string &name, const std::string &value);
    ~ScopedSysctl();
    ScopedSysctl(const ScopedSysctl &) = delete;
    ScopedSysctl &operator=(const ScopedSysctl &) = delete;
    bool ok() const { return ok_; }

private:
    int lock_ = -1;
    std::string path_;
    std::string old_;
    bool ok_ = false;
};

}  // namespace felto_test
