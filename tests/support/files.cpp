/*
 * Makes, reads, compares and removes files for the tests, and changes process or kernel settings
 * for one scope. Contents pass through memory whole, as byte strings, so copy_file() is just a
 * read followed by a write. The scoped classes save the old setting in the constructor and put it
 * back in the destructor, so nested ones must end in reverse order, as local variables do. The
 * umask and the file-size limit belong to the whole process and so affect its other threads as
 * well.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace felto_test {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/felto-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
    // closing NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    // mkdtemp makes the folder with mode 0700; the chmod lets processes of other users enter and
    // read it.
    path_ = buf.data();
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

bool write_whole(int fd, const std::string &bytes) {
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // write may take only part of the bytes. With 10 bytes left under a file-size limit, a
        // write of 16 takes 10, and the next one fails and gives false.
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Unlinking first puts a new file under the name: a link there is replaced, not followed, and a
// process that has the old file open or runs it keeps the old content.
void write_file(const std::string &path, const std::string &content, mode_t mode) {
    ::unlink(path.c_str());
    // The umask can take bits from mode here, so fchmod sets it in full afterwards: 0666 under
    // umask 022 would otherwise stay 0644.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    write_whole(fd, content);
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

void copy_file(const std::string &from, const std::string &to, mode_t mode) {
    write_file(to, read_file(from), mode);
}

std::string real_path(const std::string &path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    // The mask keeps the set-id and sticky bits, so a usual /tmp gives 01777.
    return st.st_mode & 07777;
}

bool is_symlink(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string link_target(const std::string &path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no closing NUL, so the length has to come from n.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir promises no order; state_of() needs a fixed one for two states to compare equal.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temp_leftovers(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &name : names_in(dir))
        if (name.find(".tmp.") != std::string::npos) found.push_back(name);
    return found;
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct rlimit lower = old_limit_;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again in the destructor.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

std::string state_of(const std::string &dir) {
    std::string state;
    for (const std::string &name : names_in(dir)) {
        std::string path = dir + "/" + name;
        struct stat st;
        // An entry can vanish between the listing and this lstat. As lstat does not follow links,
        // a link to a folder is recorded as a link and never descended into.
        if (::lstat(path.c_str(), &st) != 0) {
            state += name + " gone\n";
            continue;
        }
        char head[96];
        // A file cfg of mode 0644, owned by root and holding a=1, gives "cfg type 100000 mode 644
        // owner 0:0 bytes a=1". Times are not recorded.
        std::snprintf(head, sizeof head, " type %o mode %o owner %u:%u ", static_cast<unsigned>(st.st_mode & S_IFMT),
                      static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_gid));
        state += name + head;
        if (S_ISREG(st.st_mode))
            state += "bytes " + read_file(path);
        else if (S_ISLNK(st.st_mode))
            state += "-> " + link_target(path);
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            state += "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        else if (S_ISDIR(st.st_mode))
            state += "{\n" + state_of(path) + "}";
        state += "\n";
    }
    return state;
}

ScopedSysctl::ScopedSysctl(const std::string &name, const std::string &value) : path_("/proc/sys/" + name) {
    std::string lock = "/tmp/felto-test-sysctl-" + name + ".lock";
    // Starts after "/tmp/", so that fs/protected_symlinks becomes one file name,
    // felto-test-sysctl-fs-protected_symlinks.lock, in that folder.
    std::replace(lock.begin() + 5, lock.end(), '/', '-');
    lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until another holder closes its lock. The old value is read only after this, or it
    // could be another test's temporary one.
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return;
    std::ifstream in(path_);
    // Reads a single word, so only settings with one value are restored whole.
    if (!(in >> old_)) return;
    std::ofstream out(path_);
    ok_ = static_cast<bool>(out << value << "\n" << std::flush);
}

ScopedSysctl::~ScopedSysctl() {
    // The old value goes back before the close gives up the lock, so the next holder reads the
    // true one. With ok_ false only the lock is released.
    if (ok_) {
        std::ofstream out(path_);
        out << old_ << "\n" << std::flush;
    }
    if (lock_ >= 0) ::close(lock_);
}

}  // namespace felto_test
