// A library that the fault tests preload into a run of the tool (LD_PRELOAD), to make its files
// misbehave in ways a real disk rarely does on demand. What it does is chosen by the environment:
//   - KVANE_FAIL_READS_OF=PATH and KVANE_FAIL_READS_FROM=OFFSET: every read of the file PATH (as
//     /proc/self/fd names it: an absolute path without links) that reaches OFFSET or beyond fails
//     with EIO, as a read of a failing disk does. That file cannot be viewed (mmap fails with
//     ENODEV) nor copied by the kernel (copy_file_range fails with EXDEV), so that the tool reads
//     its bytes.
//   - KVANE_NO_UNNAMED_FILES=1: an unnamed file (open with O_TMPFILE) cannot be made, as on a
//     file system that has none (EOPNOTSUPP).
//   - KVANE_KEEP_SIZE_OF=PATH and KVANE_KEPT_SIZE=SIZE: fstat of the file PATH reports SIZE bytes
//     whatever its real size, as a file whose device fails still reports the size it had: pages
//     of a view that it lost then read as zeros while the file seems to have them.
// Native builds only: a static tool under an emulator loads no library.
#include <dlfcn.h>
#include <fcntl.h>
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

// True when `flags` ask for an unnamed file that may not be made.
bool refuse_unnamed(int flags) {
    const char* refused = std::getenv("KVANE_NO_UNNAMED_FILES");
    return refused != nullptr && refused[0] == '1' && (flags & O_TMPFILE) == O_TMPFILE;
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
    if (refuse_unnamed(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    using Open = int (*)(const char*, int, ...);
    static const Open real = next_definition<Open>("open64");
    return real(path, flags, mode);
}

// The same under the other name: open64 reads the mode only where open does.
int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const unsigned mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, unsigned) : 0;
    va_end(arguments);
    return open64(path, flags, mode);
}

}  // extern "C"
