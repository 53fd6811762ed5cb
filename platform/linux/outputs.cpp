// Linux, the outputs room: the file an output is written to before it has a name, the name given
// in one step, what stands at an output name, and the handler that cleans up when the process is
// interrupted. The folder's rooms are listed in README.md.
// Parts: the output being written and the interrupt handler; making an output; naming it;
// what stands at a name.
//
// An output is written to an unnamed file in the current directory (O_TMPFILE), which a crash or
// a kill leaves nothing of, and which gets its name with linkat only when it is whole: linkat
// never replaces an entry, so a name that another run made meanwhile is reported as taken, not
// lost. An output that is to replace a name taken already is written under a temporary name from
// the start and renamed over the name: giving an unnamed file a name costs a link more, and on
// ext4 taking it off the list of files to remove at the next mount. (A name found taken only once
// the output is whole is replaced by linking the unnamed file under a temporary name first.)
// Where the file system has no unnamed files, or the process may not name one, every output is
// written under a temporary name from the start, and named by link (or rename) the same way.
//
// A file under a temporary name is locked (an open file description lock, which goes with the
// last descriptor of it, however the process ends) for as long as the run may still name or
// remove it. A temporary that no one holds locked was left by a run that was killed before it
// could remove it; the first output of a later run in the directory removes those.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace {

// ---- The output being written and the interrupt handler -------------------------------------

// Room for a temporary name: ".kvane-" 16 hex digits ".tmp" and its terminator.
constexpr std::size_t TEMPORARY_NAME_SIZE = 32;

// The output being written, from output_create to output_name or output_discard. The main thread
// alone writes it. on_interrupt (on the main thread too: the terminal's writer thread blocks the
// interrupts) reads only temporary, and only while temporary_set is 1: the main thread writes the
// name before it sets the flag, and clears the flag only once the name is gone (renamed or
// unlinked), so the handler never sees a name half written and never leaves one behind.
struct OutputState {
    bool exists = false;
    bool unnamed = false;  // no temporary name: named through link_fd
    int fd = -1;  // the descriptor written to, until output_close
    // A second descriptor of the same open file, from output_close on: an unnamed output's name is
    // given through it, and it keeps a temporary's lock until the output is named or discarded.
    int link_fd = -1;
    char temporary[TEMPORARY_NAME_SIZE] = {};
    volatile sig_atomic_t temporary_set = 0;
};

// Whether an unnamed file can be given a name in this run (linkat through /proc, or through the
// descriptor itself, which needs a privilege): not known until the first output; where it cannot,
// every output is written under a temporary name. Main thread only.
enum class Naming { untried, works, refused };
Naming naming = Naming::untried;

OutputState output;

// Runs when an interrupt arrives: removes the output being written when it has a name (an unnamed
// one goes with the process), then ends the process by the same signal, as if it had not been
// caught, so that a shell sees it. Only unlink, sigaction and raise are called, which are safe in
// a signal handler.
void on_interrupt(int signal_number) {
    if (output.temporary_set != 0) unlink(output.temporary);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    // The signal is blocked while its handler runs: it is delivered, now with its default
    // action, as the handler returns.
    raise(signal_number);
}

// Puts on_interrupt in place for every interrupt that is not ignored (a run started with nohup,
// or in the background of a script, keeps ignoring what it was told to), and makes writing to an
// output fail rather than end the process: a file past the size limit raises SIGXFSZ, and a
// pipe without a reader SIGPIPE; the write then returns EFBIG or EPIPE, which the caller reports.
// Once, at the first output.
void prepare_signals() {
    static bool prepared = false;  // main thread only
    if (prepared) return;
    prepared = true;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
    sigaction(SIGXFSZ, &action, nullptr);
    for (const int signal_number : INTERRUPTS) {
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
        action.sa_handler = on_interrupt;
        sigaction(signal_number, &action, nullptr);
    }
}

// Makes `name` the temporary name of the output being written, for the handler.
void publish_temporary(const char* name) {
    std::snprintf(output.temporary, sizeof output.temporary, "%s", name);
    output.temporary_set = 1;
}

// Says that the temporary name is gone.
void withdraw_temporary() { output.temporary_set = 0; }

// Stores a new random temporary name in `name` (TEMPORARY_NAME_SIZE bytes).
void random_temporary_name(char* name) {
    static std::uint64_t made = 0;  // main thread only
    static std::uint64_t start = 0;  // main thread only
    // The random part comes from the kernel once a run, and each later name steps on from it (by
    // an odd number, so that 2^64 names pass before one comes again); should the kernel have none
    // to give, the time and the process make the start. A name is only ever taken exclusively.
    if (made == 0 && getrandom(&start, sizeof start, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof start)) {
        start = clock_milliseconds() * 0x9E3779B97F4A7C15u ^ static_cast<std::uint64_t>(getpid()) << 32;
    }
    const std::uint64_t random = start + made++ * 0x9E3779B97F4A7C15u;
    std::snprintf(name, TEMPORARY_NAME_SIZE, ".kvane-%016llx.tmp", static_cast<unsigned long long>(random));
}

// Closes `fd`, keeping errno as it was. For descriptors whose close says nothing of use.
void close_quietly(int fd) {
    const int kept = errno;
    close(fd);
    errno = kept;
}

// Locks the whole file open as `fd` (open for writing) for as long as a descriptor of this open
// file lives. Another run that is deciding whether the file was abandoned holds it for a moment:
// that is waited out, a second at most, so that no other process can hold the run up for good. A
// file system without such locks, or a lock that cannot be had in that time, leaves it unlocked:
// nothing better can be had there.
void lock_temporary(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const int kept = errno;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0 || (errno != EAGAIN && errno != EACCES && errno != EINTR)) break;
        const struct timespec pause = {0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    errno = kept;
}

// True when `name` has the form of a temporary name: ".kvane-", 16 hexadecimal digits, ".tmp".
bool is_temporary_name(const char* name) {
    if (std::strlen(name) != 27 || std::strncmp(name, ".kvane-", 7) != 0 || std::strcmp(name + 23, ".tmp") != 0) {
        return false;
    }
    for (std::size_t k = 7; k < 23; ++k) {
        if (std::strchr("0123456789abcdef", name[k]) == nullptr) return false;
    }
    return true;
}

// Removes the temporaries that runs killed before they could remove them left in the current
// directory: those that no running kvane holds locked. A run locks its temporary before it writes
// a byte to it, so one that is empty may still be about to be locked, and stays. Once, at the
// first output of a run; failures leave the file where it is.
void remove_abandoned_temporaries() {
    DIR* directory = opendir(".");
    if (directory == nullptr) return;
    const int kept = errno;
    while (const struct dirent* entry = readdir(directory)) {
        if (!is_temporary_name(entry->d_name)) continue;
        // Never a FIFO's wait, never through a link.
        const int fd =
            openat(dirfd(directory), entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        struct stat held {};
        struct stat named {};
        // Locked by this run from here on, so its owner, if any, cannot take it up meanwhile.
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_size > 0 &&
            fstatat(dirfd(directory), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            unlinkat(dirfd(directory), entry->d_name, 0);
        }
        close(fd);
    }
    closedir(directory);
    errno = kept;
}

// ---- Making an output -------------------------------------------------------------------------

// Opens a new file under a temporary name of its own, published for the handler. Returns the
// descriptor, or -1 with the reason in errno.
int create_under_temporary_name() {
    char name[TEMPORARY_NAME_SIZE];
    for (int attempt = 0; attempt < 64; ++attempt) {
        random_temporary_name(name);
        // Published before it exists, so that no moment leaves it behind.
        publish_temporary(name);
        int fd = -1;
        do {
            // O_EXCL: never an existing entry, never through a link.
            fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            lock_temporary(fd);
            return fd;
        }
        withdraw_temporary();
        if (errno != EEXIST) break;
    }
    return -1;
}

// True when the failure `error` of an unnamed file's open says only that the file system (or the
// kernel) has no unnamed files.
bool no_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// ---- Naming it --------------------------------------------------------------------------------

// Gives the unnamed file open as `fd` the name `name` if no entry has it. Returns 0, or -1 with
// the reason in errno (EEXIST when the name is taken).
int link_unnamed(int fd, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    // Without /proc, the descriptor itself (which needs more privileges on some systems).
    return linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH);
}

// Finds out whether an unnamed file in the current directory can be given a name, by giving one
// (a file of its own: a file that had a name once can never be linked again) a temporary one and
// removing that again. Returns false when it cannot (no /proc, and no privilege to link the
// descriptor itself).
bool unnamed_files_can_be_named() {
    const int fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // nothing can be told; the output's own naming reports a failure
    char name[TEMPORARY_NAME_SIZE];
    for (int attempt = 0; attempt < 64; ++attempt) {
        random_temporary_name(name);
        publish_temporary(name);
        const int linked = link_unnamed(fd, name);
        const int error = errno;
        if (linked == 0) unlink(name);
        withdraw_temporary();
        if (linked == 0 || error != EEXIST) {
            close_quietly(fd);
            return linked == 0;
        }
    }
    close_quietly(fd);
    return false;
}

// Gives the output with a temporary name the name `name` if no entry has it, and drops the
// temporary name. Returns 0, or -1 with the reason in errno (EEXIST when the name is taken).
int link_temporary(const char* name) {
    if (link(output.temporary, name) == 0) {
        unlink(output.temporary);
        withdraw_temporary();
        return 0;
    }
    if (errno == EEXIST) return -1;
    // A file system without hard links: a rename that refuses to replace, where there is one.
    if (renameat2(AT_FDCWD, output.temporary, AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
        withdraw_temporary();
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // Nothing refuses to replace here: the name is looked at first, which leaves a moment in
    // which another run could make it.
    struct stat info {};
    if (lstat(name, &info) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (rename(output.temporary, name) != 0) return -1;
    withdraw_temporary();
    return 0;
}

// Replaces whatever entry `name` is with the output, in one step. Returns 0, or -1 with the reason
// in errno; the output keeps no name of its own then.
int replace_with_output(const char* name) {
    if (output.unnamed) {
        // An unnamed output gets a temporary name first: rename can only move a name. It is
        // locked first, so that no other run ever sees it unlocked under that name.
        lock_temporary(output.link_fd);
        char temporary[TEMPORARY_NAME_SIZE];
        int linked = -1;
        for (int attempt = 0; attempt < 64 && linked != 0; ++attempt) {
            random_temporary_name(temporary);
            publish_temporary(temporary);
            linked = link_unnamed(output.link_fd, temporary);
            if (linked != 0) {
                withdraw_temporary();
                if (errno != EEXIST) return -1;
            }
        }
        if (linked != 0) return -1;
    }
    if (rename(output.temporary, name) != 0) {
        const int error = errno;
        unlink(output.temporary);
        withdraw_temporary();
        errno = error;
        return -1;
    }
    withdraw_temporary();
    return 0;
}

// Ends the output being written: closes what is still open and forgets it.
void forget_output() {
    if (output.fd >= 0) close_quietly(output.fd);
    if (output.link_fd >= 0) close_quietly(output.link_fd);
    output.fd = -1;
    output.link_fd = -1;
    output.exists = false;
}

}  // namespace

FileRef output_create(const char* name, bool replacing) {
    static_cast<void>(name);
    assert(!output.exists);
    static bool first_output = true;  // main thread only
    if (first_output) {
        first_output = false;
        prepare_signals();
        remove_abandoned_temporaries();
    }
    int fd = -1;
    if (naming != Naming::refused && !replacing) {
        do {
            fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 && naming == Naming::untried) {
            naming = unnamed_files_can_be_named() ? Naming::works : Naming::refused;
            if (naming == Naming::refused) {
                close_quietly(fd);
                fd = -1;
                errno = EOPNOTSUPP;
            }
        }
    }
    output.unnamed = fd >= 0;
    if (fd < 0 && (replacing || naming == Naming::refused || no_unnamed_files(errno)))
        fd = create_under_temporary_name();
    if (fd < 0) {
        saved_errno = errno;
        // An unnamed file in a directory that was removed is refused as not permitted.
        struct stat here {};
        if (stat(".", &here) == 0 && here.st_nlink == 0) saved_errno = ENOENT;
        return INVALID_FILE;
    }
    output.exists = true;
    output.fd = fd;
    return FileRef{fd};
}

bool output_close([[maybe_unused]] FileRef file) {
    assert(output.exists && static_cast<int>(file.value) == output.fd);
    // An unnamed output is named through a descriptor, and a temporary keeps its lock through
    // one; a second one is kept for that, so that closing the one written to still reports what a
    // file system reports only on close.
    output.link_fd = fcntl(output.fd, F_DUPFD_CLOEXEC, 0);
    if (output.link_fd < 0) {
        saved_errno = errno;
        return false;
    }
    const int fd = output.fd;
    output.fd = -1;
    if (close(fd) != 0 && errno != EINTR) {
        saved_errno = errno;
        return false;
    }
    return true;
}

NameResult output_name(const char* name, bool replace) {
    assert(output.exists && output.fd < 0);
    int result = 0;
    if (replace) {
        result = replace_with_output(name);
    } else {
        result = output.unnamed ? link_unnamed(output.link_fd, name) : link_temporary(name);
        if (result != 0 && errno == EEXIST) return NameResult::taken;
    }
    if (result != 0) {
        saved_errno = errno;
        return NameResult::failed;
    }
    forget_output();
    return NameResult::named;
}

void output_discard([[maybe_unused]] FileRef file) {
    assert(output.exists && (file.value == INVALID_FILE.value) == (output.fd < 0));
    if (output.temporary_set != 0) {
        const int kept = errno;
        unlink(output.temporary);
        errno = kept;
        withdraw_temporary();
    }
    forget_output();
}

// ---- What stands at a name ------------------------------------------------------------------

NameState file_identity_of(const char* name, FileIdentity* identity) {
    struct stat info {};
    if (lstat(name, &info) != 0) {
        saved_errno = errno;
        return errno == ENOENT || errno == ENOTDIR ? NameState::absent : NameState::unknown;
    }
    if (S_ISLNK(info.st_mode)) {
        // A link is replaced itself, whatever it leads to; it is what it leads to that may be a
        // protected file.
        if (stat(name, &info) != 0) {
            saved_errno = errno;
            if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) return NameState::unknown;
            // It leads nowhere: no file can be reached through it.
            *identity = FileIdentity{};
            return NameState::file;
        }
        identity->volume = static_cast<std::uint64_t>(info.st_dev);
        identity->index = static_cast<std::uint64_t>(info.st_ino);
        return NameState::file;
    }
    identity->volume = static_cast<std::uint64_t>(info.st_dev);
    identity->index = static_cast<std::uint64_t>(info.st_ino);
    return S_ISDIR(info.st_mode) ? NameState::directory : NameState::file;
}
