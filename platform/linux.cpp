// The operating-system layer for Linux.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "base/memory.h"
#include "base/wildcard.h"
#include "platform/platform.h"

// Every build, 32-bit ones too, must see files of any size and any inode number: the build sets
// _FILE_OFFSET_BITS=64, and these make sure that no build goes without it.
static_assert(sizeof(off_t) == 8, "off_t must be 64-bit: build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "ino_t must be 64-bit: build with -D_FILE_OFFSET_BITS=64");

namespace {

int saved_errno = 0;

int fd_of(FileRef file) { return static_cast<int>(file.value); }

// Fills the attributes and size of entry from a stat result.
void describe(const struct stat& info, SearchEntry* entry) {
    entry->attributes = 0;
    entry->size = 0;
    entry->identity.volume = static_cast<std::uint64_t>(info.st_dev);
    entry->identity.index = static_cast<std::uint64_t>(info.st_ino);
    entry->identity_known = true;
    if (S_ISDIR(info.st_mode)) {
        entry->attributes = ATTRIBUTE_DIRECTORY;
    } else if (!S_ISREG(info.st_mode)) {
        entry->attributes = ATTRIBUTE_DEVICE;
    } else {
        entry->size = static_cast<std::uint64_t>(info.st_size);
    }
}

// The open view, for the bus-error handler: [view_begin, view_end), whole pages, or empty.
std::atomic<std::uintptr_t> view_begin{0};
std::atomic<std::uintptr_t> view_end{0};
std::uintptr_t page_size = 0;
// Where the pages of the open view that were given back end (file_view_behind).
std::uintptr_t view_dropped = 0;
// A view's pages behind the scan are given back in whole steps of this size, aligned, so that a
// view of any size takes a few MiB at a time: the size of the large pages that map a file read
// from disk (a step that cut one would make the kernel split it first).
constexpr std::uintptr_t VIEW_GIVEN_BACK = std::uintptr_t{2} << 20;
// Holes shorter than this are reported as data: reading through them costs less than asking
// the file system where each one ends.
constexpr std::int64_t SMALLEST_HOLE_SKIPPED = std::int64_t{1} << 20;
struct sigaction previous_bus_action {};

// True when address lies in the open view.
bool in_view(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= view_begin.load(std::memory_order_relaxed) && at < view_end.load(std::memory_order_relaxed);
}

// Touching a page of a view that the file no longer has (it was shrunk, or its device failed)
// raises SIGBUS. The view is then zeros from that page to its end, as a read would have found
// nothing more there either, and the access runs again. Any other SIGBUS gets the action that was
// in place before ours.
void on_bus_error(int, siginfo_t* info, void*) {
    // A positive code is a fault the kernel raised; a SIGBUS sent by a process has no address.
    if (info->si_code > 0 && in_view(info->si_addr)) {
        const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(page_size - 1);
        const std::uintptr_t end = view_end.load(std::memory_order_relaxed);
        if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                 0) != MAP_FAILED) {
            return;
        }
    }
    sigaction(SIGBUS, &previous_bus_action, nullptr);
    // A fault raises itself again when the access runs again; a signal that was sent is sent
    // again, to be delivered on return.
    if (info->si_code <= 0) raise(SIGBUS);
}

// The input opened last, when it lies on a file system that suits views; -1 otherwise. Asked
// once per file, when it is opened, rather than at every view.
int viewable_fd = -1;

// True when the file lies on a file system where a view costs nothing a read would not: the disk
// file systems whose page cache it maps (ext2/3/4, XFS, Btrfs). Elsewhere it may not: a view of a
// hole in a tmpfs or ramfs file takes memory that a read of it does not, and can run out of it.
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
    static int state = 0;  // 0 not tried, 1 in place, -1 failed
    if (state == 0) {
        const long page = sysconf(_SC_PAGESIZE);
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        page_size = page > 0 ? static_cast<std::uintptr_t>(page) : 4096;
        state = sigaction(SIGBUS, &action, &previous_bus_action) == 0 ? 1 : -1;
    }
    return state == 1;
}

}  // namespace

// ---- Terminal -------------------------------------------------------------------------------

namespace {

// The terminal device, opened once on the first message; -2 when there is none.
int terminal_device() {
    static int terminal = -1;
    if (terminal == -1) {
        terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0) terminal = -2;
    }
    return terminal;
}

// Writes size bytes to terminal, waiting for it as long as it takes. Gives up (dropping the rest)
// when a write fails: the terminal is gone.
void write_to_terminal(int terminal, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(terminal, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// What terminal_offer is given waits here for a writer thread of the process's own, which writes
// it to the terminal and waits for the terminal in the caller's place. A pseudo-terminal takes a
// few kilobytes a write, and the kernel's work on each (and the wakeups of whoever drains it)
// lands on the processor that writes: so the scan goes on, on its own processor, while the bytes
// go out from another.
constexpr std::size_t TERMINAL_QUEUE_SIZE = std::size_t{1} << 16;
constexpr std::size_t TERMINAL_WRITE_PIECE = 4096;

struct TerminalQueue {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t filled = PTHREAD_COND_INITIALIZER;  // bytes came into an empty queue
    pthread_cond_t drained = PTHREAD_COND_INITIALIZER;  // the queue became empty
    // The queued bytes: length of them from head on, wrapping around. Those the writer is
    // writing stay counted until they are written; new ones only ever go in behind them.
    std::size_t head = 0;
    std::size_t length = 0;
    int terminal = -1;
    int writer = 0;  // 0 not started, 1 running, -1 could not be started; only the caller's thread changes it
    char bytes[TERMINAL_QUEUE_SIZE] = {};
};

TerminalQueue terminal_queue;

// The writer thread: writes what is queued, in order, for as long as the process runs.
void* write_queued(void*) {
    TerminalQueue& queue = terminal_queue;
    pthread_mutex_lock(&queue.lock);
    for (;;) {
        while (queue.length == 0) pthread_cond_wait(&queue.filled, &queue.lock);
        // A few kilobytes at a time, so that room in the queue comes free as they go out.
        const std::size_t piece = std::min({queue.length, TERMINAL_QUEUE_SIZE - queue.head, TERMINAL_WRITE_PIECE});
        const char* from = queue.bytes + queue.head;
        pthread_mutex_unlock(&queue.lock);
        write_to_terminal(queue.terminal, from, piece);
        pthread_mutex_lock(&queue.lock);
        queue.head = (queue.head + piece) % TERMINAL_QUEUE_SIZE;
        queue.length -= piece;
        if (queue.length == 0) pthread_cond_broadcast(&queue.drained);
    }
}

// Starts the writer thread for terminal, once. Returns false when it cannot be started.
bool start_writer(int terminal) {
    TerminalQueue& queue = terminal_queue;
    if (queue.writer == 0) {
        queue.terminal = terminal;
        queue.writer = -1;
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            // It needs little: no more address space than this, however large the default.
            pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
            pthread_t thread;
            if (pthread_create(&thread, &attributes, write_queued, nullptr) == 0) queue.writer = 1;
            pthread_attr_destroy(&attributes);
        }
    }
    return queue.writer == 1;
}

// Waits until the writer thread, if there is one, has written everything queued.
void wait_for_queue() {
    TerminalQueue& queue = terminal_queue;
    if (queue.writer != 1) return;
    pthread_mutex_lock(&queue.lock);
    while (queue.length != 0) pthread_cond_wait(&queue.drained, &queue.lock);
    pthread_mutex_unlock(&queue.lock);
}

}  // namespace

void terminal_write(const char* bytes, std::size_t size) {
    const int terminal = terminal_device();
    if (terminal < 0) return;
    // Whatever was offered before goes out first.
    wait_for_queue();
    write_to_terminal(terminal, bytes, size);
}

std::size_t terminal_offer(const char* bytes, std::size_t size) {
    const int terminal = terminal_device();
    if (terminal < 0 || size == 0) return size;
    if (!start_writer(terminal)) {
        write_to_terminal(terminal, bytes, size);
        return size;
    }
    TerminalQueue& queue = terminal_queue;
    pthread_mutex_lock(&queue.lock);
    const std::size_t taken = std::min(size, TERMINAL_QUEUE_SIZE - queue.length);
    const std::size_t tail = (queue.head + queue.length) % TERMINAL_QUEUE_SIZE;
    const std::size_t before_wrap = std::min(taken, TERMINAL_QUEUE_SIZE - tail);
    std::memcpy(queue.bytes + tail, bytes, before_wrap);
    std::memcpy(queue.bytes, bytes + before_wrap, taken - before_wrap);
    if (queue.length == 0 && taken != 0) pthread_cond_signal(&queue.filled);
    queue.length += taken;
    pthread_mutex_unlock(&queue.lock);
    return taken;
}

std::uint64_t clock_milliseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

// ---- Directory search -----------------------------------------------------------------------

struct DirSearch {
    DIR* directory = nullptr;  // null for a pattern without wildcards: its one entry is delivered
    const char* name_pattern = nullptr;  // the last component, inside the caller's pattern
};

bool is_directory_separator(char c) { return c == '/'; }

DirSearch* search_open(const char* pattern, SearchEntry* first) {
    const std::string_view whole(pattern);
    const std::size_t cut = whole.rfind('/');
    const std::size_t name_start = cut == std::string_view::npos ? 0 : cut + 1;
    const char* name_pattern = pattern + name_start;

    void* memory = mem_alloc(sizeof(DirSearch));
    if (memory == nullptr) return nullptr;
    DirSearch* search = new (memory) DirSearch;
    search->name_pattern = name_pattern;

    if (!has_wildcard(name_pattern)) {
        // A plain name stands for that one entry, if it exists.
        struct stat info {};
        if (stat(pattern, &info) != 0) {
            mem_free(search);
            return nullptr;
        }
        describe(info, first);
        first->name = name_pattern;
        return search;
    }

    // The directory part is used as typed; only the last component is matched.
    char* directory_name = static_cast<char*>(mem_alloc(name_start + 2));
    if (directory_name == nullptr) {
        mem_free(search);
        return nullptr;
    }
    if (name_start == 0) {
        std::memcpy(directory_name, ".", 2);
    } else {
        std::memcpy(directory_name, pattern, name_start);
        directory_name[name_start] = '\0';
    }
    search->directory = opendir(directory_name);
    mem_free(directory_name);
    if (search->directory == nullptr || !search_next(search, first)) {
        search_close(search);
        return nullptr;
    }
    return search;
}

bool search_next(DirSearch* search, SearchEntry* entry) {
    if (search->directory == nullptr) return false;
    for (;;) {
        errno = 0;
        const struct dirent* found = readdir(search->directory);
        if (found == nullptr) return false;
        if (!wildcard_match(search->name_pattern, found->d_name)) continue;
        struct stat info {};
        // Links are followed; a name that cannot be examined (a dangling or looping link, say)
        // is passed over.
        if (fstatat(dirfd(search->directory), found->d_name, &info, 0) != 0) continue;
        describe(info, entry);
        entry->name = found->d_name;
        return true;
    }
}

void search_close(DirSearch* search) {
    if (search == nullptr) return;
    if (search->directory != nullptr) closedir(search->directory);
    mem_free(search);
}

// ---- Files ----------------------------------------------------------------------------------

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
    viewable_fd = views_suit(fd) ? fd : -1;
    return FileRef{fd};
}

bool file_size(FileRef file, std::int64_t* size) {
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
        if (got <= 0) {
            if (got < 0) saved_errno = errno;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

const std::uint8_t* file_map(FileRef file, std::int64_t offset, std::size_t size) {
    if (size == 0 || offset < 0 || fd_of(file) != viewable_fd || !guard_views()) return nullptr;
    const std::uintptr_t lead = static_cast<std::uintptr_t>(offset) & (page_size - 1);
    const auto start = static_cast<off_t>(offset - static_cast<std::int64_t>(lead));
    if (size > SIZE_MAX - lead) return nullptr;
    // Not populated: the pages are mapped as the scan first touches them (a fault maps a whole
    // run of cached pages at once), and given back behind it, so that a view of a GiB costs
    // what one of a MiB does.
    void* view = mmap(nullptr, size + lead, PROT_READ, MAP_SHARED, fd_of(file), start);
    if (view == MAP_FAILED) {
        saved_errno = errno;
        return nullptr;
    }
    // Read ahead of the scan when the file is not cached.
    madvise(view, size + lead, MADV_SEQUENTIAL);
    const auto begin = reinterpret_cast<std::uintptr_t>(view);
    view_dropped = begin;
    view_begin.store(begin, std::memory_order_relaxed);
    view_end.store((begin + lead + size + page_size - 1) & ~(page_size - 1), std::memory_order_relaxed);
    return static_cast<const std::uint8_t*>(view) + lead;
}

void file_unmap(const std::uint8_t* bytes, std::size_t size) {
    const std::uintptr_t lead = reinterpret_cast<std::uintptr_t>(bytes) & (page_size - 1);
    view_begin.store(0, std::memory_order_relaxed);
    view_end.store(0, std::memory_order_relaxed);
    munmap(const_cast<std::uint8_t*>(bytes - lead), size + lead);
}

std::size_t file_view_span() {
    // A 32-bit process keeps most of its address space for everything else.
    return sizeof(void*) >= 8 ? std::size_t{1} << 30 : std::size_t{64} << 20;
}

void file_view_behind(const std::uint8_t* bytes, std::size_t size, std::size_t done) {
    if (done > size) done = size;
    const std::uintptr_t upto = (reinterpret_cast<std::uintptr_t>(bytes) + done) & ~(VIEW_GIVEN_BACK - 1);
    if (upto <= view_dropped || !in_view(reinterpret_cast<const void*>(view_dropped))) return;
    // The pages stay in the file's cache; the view maps them again if it is touched there.
    madvise(reinterpret_cast<void*>(view_dropped), upto - view_dropped, MADV_DONTNEED);
    view_dropped = upto;
}

DataStretch file_find_data(FileRef file, std::int64_t offset) {
    constexpr std::int64_t NONE = INT64_MAX;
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

namespace {

// Writing to an output must fail, not end the process: a file past the size limit raises SIGXFSZ,
// and a pipe without a reader SIGPIPE. Both are ignored from the first output on, so the write
// returns EFBIG or EPIPE, which the caller reports, and the run goes on.
void ignore_output_signals() {
    static bool ignored = false;
    if (ignored) return;
    ignored = true;
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    sigaction(SIGXFSZ, &action, nullptr);
}

// Opens name as a new file: O_EXCL fails on any existing entry, and never follows a link there.
int create_exclusively(const char* name) {
    ignore_output_signals();
    int fd = -1;
    do {
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

CreateResult file_create_new(const char* name, FileRef* file) {
    const int fd = create_exclusively(name);
    if (fd < 0) {
        saved_errno = errno;
        return errno == EEXIST ? CreateResult::exists : CreateResult::failed;
    }
    *file = FileRef{fd};
    return CreateResult::created;
}

FileRef file_create_temporary(char* name) {
    static std::uint64_t made = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The random part comes from the kernel; should it have none to give, the time, the
        // process and a count still make a name that is tried exclusively.
        std::uint64_t random = 0;
        if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
            random = clock_milliseconds() * 0x9E3779B97F4A7C15u ^ static_cast<std::uint64_t>(getpid()) << 32 ^ ++made;
        }
        std::snprintf(name, TEMPORARY_NAME_SIZE, ".kvane-%016llx.tmp", static_cast<unsigned long long>(random));
        const int fd = create_exclusively(name);
        if (fd >= 0) return FileRef{fd};
        if (errno != EEXIST) break;
    }
    saved_errno = errno;
    name[0] = '\0';
    return INVALID_FILE;
}

bool file_rename_over(const char* from, const char* to) {
    if (rename(from, to) != 0) {
        saved_errno = errno;
        return false;
    }
    return true;
}

bool file_remove(const char* name) {
    if (unlink(name) != 0) {
        saved_errno = errno;
        return false;
    }
    return true;
}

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
    if (fd_of(file) == viewable_fd) viewable_fd = -1;
    if (close(fd_of(file)) != 0 && errno != EINTR) {
        saved_errno = errno;
        return false;
    }
    return true;
}

NameState file_identity_of(const char* name, FileIdentity* identity) {
    struct stat info {};
    if (stat(name, &info) != 0) {
        saved_errno = errno;
        // Nothing there, or a link whose target is missing or that goes round in a circle: no
        // file can be reached through the name.
        return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? NameState::absent : NameState::unknown;
    }
    identity->volume = static_cast<std::uint64_t>(info.st_dev);
    identity->index = static_cast<std::uint64_t>(info.st_ino);
    return S_ISDIR(info.st_mode) ? NameState::directory : NameState::file;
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
