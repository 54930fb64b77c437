// A volume's faults for the page tests against the real back end, preloaded into
// tavik-qc-cli (LD_PRELOAD): it stands in for a small volume that fills, an output folder
// that is moved while a delivery is written, and a volume without no-replace renames or
// hard links, without a mount or special privileges. Each fault touches only files under
// the folder its variable names; every other call goes straight to the system.
//
//   TAVIK_FAULT_FULL=DIR      writes under DIR fail with ENOSPC once 64 KiB went there
//   TAVIK_FAULT_EIO=DIR       one write under DIR fails with EIO once 64 KiB went there; the
//                             writes after it pass, as after a cable that came loose for a moment
//   TAVIK_FAULT_MOVE=DIR      the first flush of a file under DIR first renames DIR to DIR.moved
//   TAVIK_FAULT_NO_LINKS=DIR  renameat2 with a flag fails with EINVAL and a link with EROFS
//                             under DIR, as a user-space cloud drive answers them
//   TAVIK_FAULT_DENY=FILE     while FILE.deny exists, an open of FILE for reading fails with
//                             EACCES, as a file of another account's answers one who may not
//                             read it (a test run as root reads every file, whatever its mode)
//   TAVIK_FAULT_RENAME=FILE   while FILE.rename exists, the first read of FILE first renames it to
//                             FILE.renamed (and removes the marker), as a user who renames the
//                             master while it is copied; the read goes on from the open file
//   TAVIK_FAULT_GARBLE=DIR    the first write under DIR of more than 64 KiB lands with its first
//                             byte changed, as a share that garbles a write: what reads back is
//                             not what was written
//   TAVIK_FAULT_HOLD=DIR      the first write under DIR once 64 KiB went there waits until the
//                             test has opened the named pipe DIR.hold for writing and closed it
//                             again: the test acts while a delivery is under way, ordered by the
//                             pipe rather than by time
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* under(const char* var) {
    const char* v = getenv(var);
    return v && *v ? v : NULL;
}

// Whether the open file `fd` lies under `dir`.
static int fd_under(int fd, const char* dir) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    const size_t len = strlen(dir);
    return strncmp(target, dir, len) == 0 && (target[len] == '/' || target[len] == '\0');
}

// Whether the name `name` in the folder `dirfd` lies under `dir`.
static int name_under(int dirfd, const char* name, const char* dir) {
    if (name && name[0] == '/') return strncmp(name, dir, strlen(dir)) == 0;
    return dirfd >= 0 && fd_under(dirfd, dir);
}

static atomic_long written_full;
static atomic_long written_eio;
static atomic_int failed_eio;
static atomic_int moved;
static atomic_int garbled;
static atomic_int renamed;
static atomic_long written_hold;
static atomic_int held;

// Waits until the test has opened DIR.hold for writing (the open here returns then, which
// tells the test the run has come this far) and closed it (the read ends).
static void hold_at(const char* dir) {
    char pipe[4096];
    snprintf(pipe, sizeof pipe, "%s.hold", dir);
    const int fd = open(pipe, O_RDONLY);
    if (fd < 0) return;
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    close(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const char* full = under("TAVIK_FAULT_FULL");
    if (full && fd > 2 && fd_under(fd, full) && atomic_fetch_add(&written_full, (long)n) + (long)n > 64 * 1024) {
        errno = ENOSPC;
        return -1;
    }
    const char* garble = under("TAVIK_FAULT_GARBLE");
    if (garble && fd > 2 && n > 64 * 1024 && fd_under(fd, garble) && atomic_exchange(&garbled, 1) == 0) {
        unsigned char* copy = malloc(n);
        if (copy) {
            memcpy(copy, buf, n);
            copy[0] ^= 0xff;
            const ssize_t done = real(fd, copy, n);
            free(copy);
            return done;
        }
    }
    const char* hold = under("TAVIK_FAULT_HOLD");
    if (hold && fd > 2 && fd_under(fd, hold) && atomic_fetch_add(&written_hold, (long)n) + (long)n > 64 * 1024 &&
        atomic_exchange(&held, 1) == 0)
        hold_at(hold);
    const char* eio = under("TAVIK_FAULT_EIO");
    if (eio && fd > 2 && fd_under(fd, eio) && atomic_fetch_add(&written_eio, (long)n) + (long)n > 64 * 1024 &&
        atomic_exchange(&failed_eio, 1) == 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n);
}

ssize_t read(int fd, void* buf, size_t n) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    const char* file = under("TAVIK_FAULT_RENAME");
    if (file && fd > 2 && atomic_load(&renamed) == 0) {
        char marker[4096], to[4096];
        snprintf(marker, sizeof marker, "%s.rename", file);
        if (access(marker, F_OK) == 0 && fd_under(fd, file) && atomic_exchange(&renamed, 1) == 0) {
            snprintf(to, sizeof to, "%s.renamed", file);
            rename(file, to);
            unlink(marker);
        }
    }
    return real(fd, buf, n);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const char* dir = under("TAVIK_FAULT_MOVE");
    if (dir && fd_under(fd, dir) && atomic_exchange(&moved, 1) == 0) {
        char to[4096];
        snprintf(to, sizeof to, "%s.moved", dir);
        rename(dir, to);
    }
    return real(fd);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    const char* dir = under("TAVIK_FAULT_NO_LINKS");
    if (dir && flags != 0 && name_under(to_dir, to, dir)) {
        errno = EINVAL;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static int (*real)(int, const char*, int, const char*, int);
    if (!real) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    const char* dir = under("TAVIK_FAULT_NO_LINKS");
    if (dir && name_under(to_dir, to, dir)) {
        errno = EROFS;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}

// Whether `name` in the folder `dirfd` is the file `file`, by the names that lead to it.
static int names_file(int dirfd, const char* name, const char* file) {
    if (name[0] == '/') return strcmp(name, file) == 0;
    char link[64], folder[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = dirfd == AT_FDCWD ? -1 : readlink(link, folder, sizeof folder - 1);
    if (n <= 0) return 0;
    folder[n] = '\0';
    const size_t len = (size_t)n;
    return strncmp(file, folder, len) == 0 && file[len] == '/' && strcmp(file + len + 1, name) == 0;
}

// Whether FILE.deny exists: the test turns the fault on and off between commands.
static int denied_now(const char* file) {
    char marker[4096];
    snprintf(marker, sizeof marker, "%s.deny", file);
    return access(marker, F_OK) == 0;
}

int openat(int dirfd, const char* name, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    const char* deny = under("TAVIK_FAULT_DENY");
    if (deny && (flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY) && names_file(dirfd, name, deny) &&
        denied_now(deny)) {
        errno = EACCES;
        return -1;
    }
    return real(dirfd, name, flags, mode);
}
