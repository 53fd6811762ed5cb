// Linux, the files room: reading inputs and writing outputs, views of inputs with the bus-error
// handler that guards them, and the error text of the last failure. The folder's rooms are listed in README.md.
// Parts: view state and the bus-error handler; reading and viewing inputs; writing outputs.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/linux/internal.h"
#include "platform/platform.h"

// Every build, 32-bit ones too, must see files of any size and any inode number: the build sets
// _FILE_OFFSET_BITS=64, and these make sure that no build goes without it.
static_assert(sizeof(off_t) == 8, "off_t must be 64-bit: build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "ino_t must be 64-bit: build with -D_FILE_OFFSET_BITS=64");

int saved_errno = 0;

namespace {

// The descriptor that `file` holds.
int fd_of(FileRef file) { return static_cast<int>(file.value); }

// ---- View state and the bus-error handler ---------------------------------------------------

// Everything about views, in one place. The main thread writes it (file_open_read, file_close,
// file_map, file_unmap, file_view_behind, guard_views) and reads it (file_write too);
// on_bus_error, which runs on whichever thread a SIGBUS reaches, only reads begin, end,
// page_size and previous_bus_action, and lowers zeroed_from. Hence begin, end and zeroed_from are
// atomic; page_size and previous_bus_action are set before the handler is put in place and never
// change after. The writer thread of the terminal never touches it.
struct ViewState {
    // The open view: [begin, end), whole pages, or empty (both 0).
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    // The open view as file_map gave it (null and 0 when none), for the asserts of its users.
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::uintptr_t page_size = 0;
    // Where the pages of the open view that were given back end (file_view_behind).
    std::uintptr_t dropped = 0;
    // The input opened last (-1 when none, or once closed) and its size as it was opened, which
    // file_size gives without asking again; and whether it lies on a file system that suits views:
    // 0 not asked yet, 1 yes, -1 no. That is asked at its first view, once per file, so that a
    // file that is only read (a small one) never asks.
    int input_fd = -1;
    std::int64_t input_size = 0;
    int input_viewable = 0;
    // The file offset where the open view starts, and its descriptor, to tell a file that shrank
    // from a device that failed once a page of the view read as zeros.
    std::int64_t file_offset = 0;
    int fd = -1;
    // The lowest address of the open view that read as zeros; 0 when none did. Written by
    // on_bus_error, read and cleared by the main thread.
    std::atomic<std::uintptr_t> zeroed_from{0};
    // Whether on_bus_error is in place: 0 not tried, 1 in place, -1 failed.
    int guard = 0;
    // What SIGBUS did before on_bus_error.
    struct sigaction previous_bus_action {};
};

ViewState view;

// A view's pages behind the scan are given back in whole steps of this size, aligned, so that a
// view of any size takes a few MiB at a time: the size of the large pages that map a file read
// from disk (a step that cut one would make the kernel split it first).
constexpr std::uintptr_t VIEW_GIVEN_BACK = std::uintptr_t{2} << 20;
// Holes shorter than this are reported as data: reading through them costs less than asking
// the file system where each one ends.
constexpr std::int64_t SMALLEST_HOLE_SKIPPED = std::int64_t{1} << 20;

// True when `address` lies in the open view.
bool in_view(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= view.begin.load(std::memory_order_relaxed) && at < view.end.load(std::memory_order_relaxed);
}

// True when `bytes` and `size` are exactly the open view, as file_map gave it. Only asserts ask it.
[[maybe_unused]] bool is_open_view(const std::uint8_t* bytes, std::size_t size) {
    return bytes != nullptr && bytes == view.bytes && size == view.size;
}

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free, "the bus-error handler needs lock-free atomics");

// Touching a page of a view that the file no longer has (it was shrunk, or its device failed)
// raises SIGBUS. The view is then zeros from that page to its end, as a read would have found
// nothing more there either, and the access runs again. Any other SIGBUS gets the action that was
// in place before ours.
void on_bus_error(int, siginfo_t* info, void*) {
    // A positive code is a fault the kernel raised; a SIGBUS sent by a process has no address.
    if (info->si_code > 0 && in_view(info->si_addr)) {
        const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(view.page_size - 1);
        const std::uintptr_t end = view.end.load(std::memory_order_relaxed);
        if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                 0) != MAP_FAILED) {
            std::uintptr_t zeroed = view.zeroed_from.load(std::memory_order_relaxed);
            while ((zeroed == 0 || page < zeroed) &&
                   !view.zeroed_from.compare_exchange_weak(zeroed, page, std::memory_order_relaxed)) {
            }
            return;
        }
    }
    sigaction(SIGBUS, &view.previous_bus_action, nullptr);
    // A fault raises itself again when the access runs again; a signal that was sent is sent
    // again, to be delivered on return.
    if (info->si_code <= 0) raise(SIGBUS);
}

// True when the file open as `fd` lies on a file system where a view costs nothing a read would
// not: the disk file systems whose page cache it maps (ext2/3/4, XFS, Btrfs). Elsewhere it may
// not: a view of a hole in a tmpfs or ramfs file takes memory that a read of it does not, and can
// run out of it.
bool views_suit(int fd) {
    constexpr unsigned long EXT_MAGIC = 0xEF53;
    constexpr unsigned long XFS_MAGIC = 0x58465342;
    constexpr unsigned long BTRFS_MAGIC = 0x9123683E;
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return false;
    const auto type = static_cast<unsigned long>(info.f_type);
    return type == EXT_MAGIC || type == XFS_MAGIC || type == BTRFS_MAGIC;
}

// Puts on_bus_error in place, once. Returns false when it cannot be, and views are then not used.
bool guard_views() {
    if (view.guard == 0) {
        const long page = sysconf(_SC_PAGESIZE);
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        view.page_size = page > 0 ? static_cast<std::uintptr_t>(page) : 4096;
        view.guard = sigaction(SIGBUS, &action, &view.previous_bus_action) == 0 ? 1 : -1;
    }
    return view.guard == 1;
}

}  // namespace

// ---- Reading and viewing inputs -------------------------------------------------------------

FileRef file_open_read(const char* name) {
    // Non-blocking, so that a name that has become a FIFO since it was listed cannot stall the
    // open; anything but a regular file is then refused.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        saved_errno = errno;
        return INVALID_FILE;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        saved_errno = errno;
        close(fd);
        return INVALID_FILE;
    }
    view.input_fd = fd;
    view.input_size = static_cast<std::int64_t>(info.st_size);
    view.input_viewable = 0;
    return FileRef{fd};
}

bool file_size(FileRef file, std::int64_t* size) {
    if (fd_of(file) == view.input_fd) {
        *size = view.input_size;
        return true;
    }
    struct stat info {};
    if (fstat(fd_of(file), &info) != 0) {
        saved_errno = errno;
        return false;
    }
    *size = static_cast<std::int64_t>(info.st_size);
    return true;
}

std::size_t file_read_at(FileRef file, std::int64_t offset, void* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd_of(file), static_cast<char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            saved_errno = errno;
            return READ_FAILED;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

const std::uint8_t* file_map(FileRef file, std::int64_t offset, std::size_t size) {
    if (size == 0 || offset < 0 || fd_of(file) != view.input_fd) return nullptr;
    if (view.input_viewable == 0) view.input_viewable = views_suit(view.input_fd) ? 1 : -1;
    if (view.input_viewable < 0 || !guard_views()) return nullptr;
    // At most one view is open at a time.
    assert(view.bytes == nullptr);
    const std::uintptr_t lead = static_cast<std::uintptr_t>(offset) & (view.page_size - 1);
    const auto start = static_cast<off_t>(offset - static_cast<std::int64_t>(lead));
    if (size > SIZE_MAX - lead) return nullptr;
    // Not populated: the pages are mapped as the scan first touches them (a fault maps a whole
    // run of cached pages at once), and given back behind it, so that a view of a GiB costs
    // what one of a MiB does.
    void* mapped = mmap(nullptr, size + lead, PROT_READ, MAP_SHARED, fd_of(file), start);
    if (mapped == MAP_FAILED) {
        saved_errno = errno;
        return nullptr;
    }
    // Read ahead of the scan when the file is not cached.
    madvise(mapped, size + lead, MADV_SEQUENTIAL);
    const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
    view.dropped = begin;
    view.begin.store(begin, std::memory_order_relaxed);
    view.end.store((begin + lead + size + view.page_size - 1) & ~(view.page_size - 1), std::memory_order_relaxed);
    view.bytes = static_cast<const std::uint8_t*>(mapped) + lead;
    view.size = size;
    view.file_offset = static_cast<std::int64_t>(start);
    view.fd = fd_of(file);
    view.zeroed_from.store(0, std::memory_order_relaxed);
    return view.bytes;
}

bool file_view_failed(FileRef file) {
    assert(fd_of(file) == view.fd && view.bytes != nullptr);
    const std::uintptr_t zeroed = view.zeroed_from.load(std::memory_order_relaxed);
    if (zeroed == 0) return false;
    // The view read as zeros from that page on: rightly, when the file has shrunk to end before
    // it; otherwise its device failed.
    const auto offset =
        view.file_offset + static_cast<std::int64_t>(zeroed - view.begin.load(std::memory_order_relaxed));
    struct stat info {};
    if (fstat(fd_of(file), &info) == 0 && static_cast<std::int64_t>(info.st_size) <= offset) return false;
    saved_errno = EIO;
    return true;
}

void file_unmap(const std::uint8_t* bytes, std::size_t size) {
    assert(is_open_view(bytes, size));
    const std::uintptr_t lead = reinterpret_cast<std::uintptr_t>(bytes) & (view.page_size - 1);
    view.begin.store(0, std::memory_order_relaxed);
    view.end.store(0, std::memory_order_relaxed);
    view.bytes = nullptr;
    view.size = 0;
    view.fd = -1;
    munmap(const_cast<std::uint8_t*>(bytes - lead), size + lead);
}

std::size_t file_view_span() {
    // A 32-bit process keeps most of its address space for everything else.
    return sizeof(void*) >= 8 ? std::size_t{1} << 30 : std::size_t{64} << 20;
}

void file_view_behind(const std::uint8_t* bytes, std::size_t size, std::size_t done) {
    assert(is_open_view(bytes, size));
    assert(done <= size);
    if (done > size) done = size;
    const std::uintptr_t upto = (reinterpret_cast<std::uintptr_t>(bytes) + done) & ~(VIEW_GIVEN_BACK - 1);
    if (upto <= view.dropped || !in_view(reinterpret_cast<const void*>(view.dropped))) return;
    // The pages stay in the file's cache; the view maps them again if it is touched there.
    madvise(reinterpret_cast<void*>(view.dropped), upto - view.dropped, MADV_DONTNEED);
    view.dropped = upto;
}

DataStretch file_find_data(FileRef file, std::int64_t offset) {
    constexpr std::int64_t NONE = INT64_MAX;
    // A file smaller than the holes worth stepping over is read through, without asking.
    if (fd_of(file) == view.input_fd && view.input_size < SMALLEST_HOLE_SKIPPED) return {offset, NONE};
    const off_t data = lseek(fd_of(file), static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        // No data from offset to the end of the file; any other failure (a file system without
        // these lookups) says nothing, and everything is read.
        if (errno == ENXIO) return {NONE, NONE};
        return {offset, NONE};
    }
    std::int64_t end = data;
    for (;;) {
        const off_t hole = lseek(fd_of(file), static_cast<off_t>(end), SEEK_HOLE);
        if (hole < 0) return {data, NONE};
        end = static_cast<std::int64_t>(hole);
        const off_t next = lseek(fd_of(file), static_cast<off_t>(end), SEEK_DATA);
        // The hole runs to the end of the file, or is long enough to be worth stepping over.
        if (next < 0 || static_cast<std::int64_t>(next) - end >= SMALLEST_HOLE_SKIPPED) break;
        end = static_cast<std::int64_t>(next);
    }
    return {static_cast<std::int64_t>(data), end};
}

// ---- Writing outputs ------------------------------------------------------------------------

bool file_set_length(FileRef file, std::int64_t size) {
    int result = 0;
    do {
        result = ftruncate(fd_of(file), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        saved_errno = errno;
        return false;
    }
    return true;
}

bool file_write(FileRef file, const void* bytes, std::size_t size) {
    const char* next = static_cast<const char*>(bytes);
    const char* settled = nullptr;
    while (size > 0) {
        const ssize_t written = write(fd_of(file), next, size);
        if (written < 0 && errno == EINTR) continue;
        // Writing from a page of a view that its file no longer has fails rather than raising
        // SIGBUS. Touching the page here raises it, the page becomes zeros, and the write goes
        // on; a second failure at the same place is a real one.
        if (written < 0 && errno == EFAULT && next != settled && in_view(next)) {
            settled = next;
            static_cast<void>(*static_cast<const volatile char*>(next));
            continue;
        }
        if (written <= 0) {
            saved_errno = written < 0 ? errno : ENOSPC;
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool file_close(FileRef file) {
    if (fd_of(file) == view.input_fd) view.input_fd = -1;
    if (close(fd_of(file)) != 0 && errno != EINTR) {
        saved_errno = errno;
        return false;
    }
    return true;
}

// copy_file_range moves the bytes between page caches without passing them through the process.
std::int64_t file_transfer(FileRef input, std::int64_t offset, FileRef output, std::int64_t size) {
    std::int64_t done = 0;
    while (done < size) {
        loff_t from = static_cast<loff_t>(offset + done);
        const std::int64_t want = size - done < (std::int64_t{1} << 30) ? size - done : (std::int64_t{1} << 30);
        const ssize_t moved = copy_file_range(static_cast<int>(input.value), &from, static_cast<int>(output.value),
                                              nullptr, static_cast<std::size_t>(want), 0);
        if (moved < 0 && errno == EINTR) continue;
        // Any failure (no such call, different file systems, a device as output, a full disk)
        // ends the kernel's part; the caller's own copy then meets and reports a real error.
        if (moved <= 0) break;
        done += moved;
    }
    return done;
}

const char* last_error_text() { return std::strerror(saved_errno); }
