// A library that the fault tests preload into a run of the tool (LD_PRELOAD), to make its files
// misbehave in ways a real disk rarely does on demand. What it does is chosen by the environment:
//   - KVANE_FAIL_READS_OF=PATH and KVANE_FAIL_READS_FROM=OFFSET: every read of the file PATH (as
//     /proc/self/fd names it: an absolute path without links) that reaches OFFSET or beyond fails
//     with EIO, as a read of a failing disk does. That file cannot be viewed (mmap fails with
//     ENODEV) nor copied by the kernel (copy_file_range fails with EXDEV), so that the tool reads
//     its bytes.
//   - KVANE_NO_UNNAMED_FILES=1 (or =EISDIR): an unnamed file (open with O_TMPFILE) cannot be made,
//     as on a file system that has none (EOPNOTSUPP), or on a kernel before 3.11 (EISDIR).
//   - KVANE_NO_PROC=1: an unnamed file cannot be given a name, as where /proc is missing and the
//     process lacks the privilege to link a descriptor (linkat fails with ENOENT).
//   - KVANE_NO_HARD_LINKS=1: link and linkat fail with EPERM, as on FAT.
//   - KVANE_MOVE_BEFORE_RENAME=PATH: just before the first rename of a name starting ".kvane-",
//     PATH is moved to the name it is renamed to, as if another program put it there meanwhile.
//   - KVANE_FAIL_OUTPUT_CLOSE=1: closing a file that open created (O_CREAT or O_TMPFILE) closes
//     it and then reports EIO, as NFS or a full quota may report a write that failed.
//   - KVANE_INTERRUPT_AT_TEMPORARY=N: right after the N-th name starting ".kvane-" is made (by
//     open or by a link), the process interrupts itself (SIGINT).
//   - KVANE_KEEP_SIZE_OF=PATH and KVANE_KEPT_SIZE=SIZE: fstat of the file PATH reports SIZE bytes
//     whatever its real size, as a file whose device fails still reports the size it had: pages
//     of a view that it lost then read as zeros while the file seems to have them.
// Native builds only: a static tool under an emulator loads no library.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// True when `fd` is open on the file that the environment variable `variable` names.
bool is_named_file(int fd, const char* variable) {
    const char* wanted = std::getenv(variable);
    if (wanted == nullptr || fd < 0) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) return false;
    target[length] = '\0';
    return std::strcmp(target, wanted) == 0;
}

// True when `fd` is open on the file whose reads fail.
bool is_failing_file(int fd) { return is_named_file(fd, "KVANE_FAIL_READS_OF"); }

// True when a read of `size` bytes at `offset` of `fd` must fail.
bool read_fails(int fd, std::int64_t offset, std::size_t size) {
    if (!is_failing_file(fd)) return false;
    const char* from = std::getenv("KVANE_FAIL_READS_FROM");
    const std::int64_t first_failing = from == nullptr ? 0 : std::strtoll(from, nullptr, 10);
    return size > 0 && offset + static_cast<std::int64_t>(size) > first_failing;
}

// The next definition of `name` after this library's: the C library's.
template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The error with which an unnamed file is refused when `flags` ask for one that may not be made;
// 0 when it may.
int refuse_unnamed(int flags) {
    const char* refused = std::getenv("KVANE_NO_UNNAMED_FILES");
    if (refused == nullptr || (flags & O_TMPFILE) != O_TMPFILE) return 0;
    if (std::strcmp(refused, "EISDIR") == 0) return EISDIR;
    return refused[0] == '1' ? EOPNOTSUPP : 0;
}

// True when the environment variable `variable` is "1".
bool is_set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// True when the last component of `path` starts with ".kvane-".
bool is_temporary(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return std::strncmp(slash == nullptr ? path : slash + 1, ".kvane-", 7) == 0;
}

// Counts a name made that starts with ".kvane-", and interrupts the process at the one chosen.
void made_name(const char* path) {
    static int made = 0;
    const char* at = std::getenv("KVANE_INTERRUPT_AT_TEMPORARY");
    if (at == nullptr || !is_temporary(path)) return;
    if (++made == std::atoi(at)) raise(SIGINT);
}

// The descriptors that open created: closing them reports EIO when asked to.
constexpr int TRACKED = 4096;
bool created[TRACKED];

// Moves the chosen file to `to`, once, when `from` is a temporary name about to be renamed.
void move_before_rename(const char* from, const char* to) {
    static bool moved = false;
    const char* path = std::getenv("KVANE_MOVE_BEFORE_RENAME");
    if (path == nullptr || moved || !is_temporary(from)) return;
    moved = true;
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
    static const Renameat2 real = next_definition<Renameat2>("renameat2");
    real(AT_FDCWD, path, AT_FDCWD, to, 0);
}

// The size to report for `fd` in place of its own: KVANE_KEPT_SIZE for the chosen file; -1 for
// any other.
std::int64_t kept_size(int fd) {
    const char* kept = std::getenv("KVANE_KEPT_SIZE");
    if (kept == nullptr || !is_named_file(fd, "KVANE_KEEP_SIZE_OF")) return -1;
    return std::strtoll(kept, nullptr, 10);
}

}  // namespace

extern "C" {

// Reads as pread does, or fails with EIO where the chosen file must fail.
ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
    if (read_fails(fd, offset, size)) {
        errno = EIO;
        return -1;
    }
    using Pread = ssize_t (*)(int, void*, size_t, off64_t);
    static const Pread real = next_definition<Pread>("pread64");
    return real(fd, buffer, size, offset);
}

// The same under the other name (on 64-bit systems they are one call).
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    return pread64(fd, buffer, size, static_cast<off64_t>(offset));
}

// Maps as mmap does, except the chosen file, which fails with ENODEV.
void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
    if ((flags & MAP_ANONYMOUS) == 0 && is_failing_file(fd)) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    using Mmap = void* (*)(void*, size_t, int, int, int, off64_t);
    static const Mmap real = next_definition<Mmap>("mmap64");
    return real(address, length, protection, flags, fd, offset);
}

// The same under the other name.
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    return mmap64(address, length, protection, flags, fd, static_cast<off64_t>(offset));
}

// Copies as copy_file_range does, except from the chosen file, which fails with EXDEV.
ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size, unsigned flags) {
    if (is_failing_file(in)) {
        errno = EXDEV;
        return -1;
    }
    using Copy = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned);
    static const Copy real = next_definition<Copy>("copy_file_range");
    return real(in, in_offset, out, out_offset, size, flags);
}

// Describes the file as fstat does, with the size kept for the chosen file.
int fstat64(int fd, struct stat64* info) {
    using Fstat = int (*)(int, struct stat64*);
    static const Fstat real = next_definition<Fstat>("fstat64");
    const int result = real(fd, info);
    if (result == 0 && kept_size(fd) >= 0) info->st_size = static_cast<off64_t>(kept_size(fd));
    return result;
}

// The same under the other name (on 64-bit systems they are one call).
int fstat(int fd, struct stat* info) {
    using Fstat = int (*)(int, struct stat*);
    static const Fstat real = next_definition<Fstat>("fstat");
    const int result = real(fd, info);
    if (result == 0 && kept_size(fd) >= 0) info->st_size = static_cast<off_t>(kept_size(fd));
    return result;
}

// Opens as open does, except an unnamed file where none may be made.
int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    if (const int refused = refuse_unnamed(flags); refused != 0) {
        errno = refused;
        return -1;
    }
    using Open = int (*)(const char*, int, ...);
    static const Open real = next_definition<Open>("open64");
    const int fd = real(path, flags, mode);
    if (fd >= 0 && fd < TRACKED) created[fd] = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    if (fd >= 0 && (flags & O_CREAT) != 0) made_name(path);
    return fd;
}

// The same under the other name: open64 reads the mode only where open does.
int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const unsigned mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, unsigned) : 0;
    va_end(arguments);
    return open64(path, flags, mode);
}

// Closes as close does; a file that open created then reports EIO when asked to.
int close(int fd) {
    using Close = int (*)(int);
    static const Close real = next_definition<Close>("close");
    const bool was_created = fd >= 0 && fd < TRACKED && created[fd];
    if (was_created) created[fd] = false;
    const int result = real(fd);
    if (result == 0 && was_created && is_set("KVANE_FAIL_OUTPUT_CLOSE")) {
        errno = EIO;
        return -1;
    }
    return result;
}

// Links as linkat does, unless hard links or /proc are missing.
int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
    if (is_set("KVANE_NO_HARD_LINKS")) {
        errno = EPERM;
        return -1;
    }
    if (is_set("KVANE_NO_PROC") && ((flags & AT_EMPTY_PATH) != 0 || std::string_view(from).starts_with("/proc/"))) {
        errno = ENOENT;
        return -1;
    }
    using Linkat = int (*)(int, const char*, int, const char*, int);
    static const Linkat real = next_definition<Linkat>("linkat");
    const int result = real(from_directory, from, to_directory, to, flags);
    if (result == 0) made_name(to);
    return result;
}

// The same for link.
int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

// Renames as renameat2 does, after the chosen file was moved to the target.
int renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned flags) {
    move_before_rename(from, to);
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
    static const Renameat2 real = next_definition<Renameat2>("renameat2");
    return real(from_directory, from, to_directory, to, flags);
}

// The same for rename.
int rename(const char* from, const char* to) {
    move_before_rename(from, to);
    using Rename = int (*)(const char*, const char*);
    static const Rename real = next_definition<Rename>("rename");
    return real(from, to);
}

}  // extern "C"
