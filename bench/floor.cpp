// kvane_floor: the floors an extractor is measured against, for the benchmark.
//
//   kvane_floor INPUT MANIFEST            the floor of any extractor. Told by the generator's
//       manifest where every stream of INPUT lies and what it is called, it writes each one into
//       that name in the current directory with one open, one write and one close, from a single
//       view of the whole input: no search, no second look at a byte. Whatever kvane spends beyond
//       this goes to finding the streams and to its own care (outputs that must not replace an
//       input, lengths past the end, errors reported).
//   kvane_floor --whole-only INPUT MANIFEST  the same, with each output written as kvane must
//       write one, so that a name never shows a stream cut short: into an unnamed file in the
//       current directory (O_TMPFILE), which gets its name (linkat) once it is whole.
//   kvane_floor --whole INPUT MANIFEST    the whole-output floor: --whole-only, and every byte
//       between the streams loaded once, as by --memory (any extractor that finds the streams
//       itself must look at those bytes at least once); prints their checksum. This is the floor
//       of an extractor that may be interrupted without leaving a name on a part of a stream.
//   kvane_floor --replace INPUT MANIFEST  the same as --whole-only, for names that are taken
//       already: each stream is written into a new file of its own beside them, which is then
//       renamed over the name, so that a name always holds a whole file (as kvane replaces a name).
//   kvane_floor --memory INPUT             the memory floor: one view of INPUT, every byte loaded
//       once by a plain loop built for this processor's widest vectors; prints the XOR of its
//       64-bit words, so that no load is left out.
//   kvane_floor --small-files DIR MANIFEST  the small-files floor: every regular file of DIR, in
//       the directory's order, opened, read whole into one buffer with as few reads as it takes,
//       every byte loaded once (the checksum is printed) and closed; and the streams the manifest
//       lists in it (the fifth field names the file) written as --whole writes them.
//
// Manifest lines: "<output name> <offset> <length> <SHA-256> [<file>]", and comment lines starting
// with '#'. Exit status 0, or 1 when an input, the manifest or an output fails (a message says
// which), or 2 for a wrong command line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench/floor_memory.h"

namespace {

int fail(const char* what, const char* name) {
    std::fprintf(stderr, "kvane_floor: %s %s: %s\n", what, name, std::strerror(errno));
    return 1;
}

// Writes size bytes from bytes to fd. Returns false when a write fails.
bool write_all(int fd, const std::uint8_t* bytes, std::uint64_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::uint64_t>(written);
    }
    return true;
}

// Writes size bytes from bytes into the file name, created with the open flag how (O_TRUNC or
// O_EXCL). Returns false when that fails.
bool write_output(const char* name, const std::uint8_t* bytes, std::uint64_t size, int how) {
    const int fd = open(name, O_WRONLY | O_CREAT | how | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (!write_all(fd, bytes, size)) {
        close(fd);
        return false;
    }
    return close(fd) == 0;
}

// Stores in temporary (300 bytes) the name of the new file written beside name.
void temporary_name_for(char* temporary, const char* name) { std::snprintf(temporary, 300, ".floor-%s.tmp", name); }

// Writes size bytes from bytes into a new file beside name, then renames it over name. Returns
// false when that fails.
bool replace_output(const char* name, const std::uint8_t* bytes, std::uint64_t size) {
    char temporary[300];
    temporary_name_for(temporary, name);
    if (!write_output(temporary, bytes, size, O_EXCL)) return false;
    return rename(temporary, name) == 0;
}

// Writes size bytes from bytes into an unnamed file in the current directory, then gives it the
// name name. Where the file system has no unnamed files, into a file of a temporary name that is
// then linked to name. Returns false when that fails.
bool write_whole_output(const char* name, const std::uint8_t* bytes, std::uint64_t size) {
    const int fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        char temporary[300];
        temporary_name_for(temporary, name);
        if (!write_output(temporary, bytes, size, O_EXCL)) return false;
        const bool linked = link(temporary, name) == 0;
        unlink(temporary);
        return linked;
    }
    const bool written = write_all(fd, bytes, size);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const bool linked = written && linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
    return close(fd) == 0 && linked;
}

// The next stream line of manifest: its output name (256 bytes), offset, length and, where the
// line has one, file (256 bytes, else empty). Returns false at the end, or with errno EINVAL on a
// line that is not one.
bool next_stream(std::FILE* manifest, char* name, std::uint64_t* offset, std::uint64_t* length, char* file) {
    char line[1024];
    while (std::fgets(line, sizeof line, manifest) != nullptr) {
        if (line[0] == '#') continue;
        file[0] = '\0';
        if (std::sscanf(line, "%255s %" SCNu64 " %" SCNu64 " %*s %255s", name, offset, length, file) < 3) {
            errno = EINVAL;
            return false;
        }
        return true;
    }
    errno = 0;
    return false;
}

// The small-files floor (see the top of this file) over the directory directory. Returns the exit
// status.
int small_files_floor(const char* directory, const char* manifest_name) {
    std::FILE* manifest = std::fopen(manifest_name, "r");
    if (manifest == nullptr) return fail("cannot open", manifest_name);
    DIR* listing = opendir(directory);
    if (listing == nullptr) return fail("cannot list", directory);
    std::size_t capacity = std::size_t{1} << 20;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (buffer == nullptr) return fail("out of memory for", directory);
    char name[256];
    char file[256] = "";
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool pending = next_stream(manifest, name, &offset, &length, file);
    std::uint64_t sum = 0;
    char path[4096];
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        std::snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return fail("cannot open", path);
        const auto size = static_cast<std::size_t>(info.st_size);
        if (size > capacity) {
            std::free(buffer);
            capacity = size;
            buffer = static_cast<std::uint8_t*>(std::malloc(capacity));
            if (buffer == nullptr) return fail("out of memory for", path);
        }
        std::size_t got = 0;
        while (got < size) {
            const ssize_t step = read(fd, buffer + got, size - got);
            if (step < 0 && errno == EINTR) continue;
            if (step <= 0) return fail("cannot read", path);
            got += static_cast<std::size_t>(step);
        }
        close(fd);
        sum ^= xor_of_words(buffer, size);
        for (; pending && std::strcmp(file, entry->d_name) == 0;
             pending = next_stream(manifest, name, &offset, &length, file)) {
            if (offset > size || length > size - offset) {
                errno = EINVAL;
                return fail("bad line in", manifest_name);
            }
            if (!write_whole_output(name, buffer + offset, length)) return fail("cannot write", name);
        }
    }
    if (pending || errno == EINVAL) {
        errno = EINVAL;
        return fail("streams not met in the directory's order, or a bad line, in", manifest_name);
    }
    closedir(listing);
    std::fclose(manifest);
    std::free(buffer);
    std::printf("%016" PRIx64 "\n", sum);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    enum class Mode { write, whole_only, whole, replace, memory, small_files } mode = Mode::write;
    if (argc > 1) {
        const std::string_view option(argv[1]);
        if (option == "--whole-only") mode = Mode::whole_only;
        if (option == "--whole") mode = Mode::whole;
        if (option == "--replace") mode = Mode::replace;
        if (option == "--memory") mode = Mode::memory;
        if (option == "--small-files") mode = Mode::small_files;
    }
    if (mode != Mode::write) {
        --argc;
        ++argv;
    }
    if (argc != (mode == Mode::memory ? 2 : 3)) {
        std::fprintf(stderr,
                     "usage: kvane_floor [--whole | --whole-only | --replace] INPUT MANIFEST | --memory INPUT\n"
                     "       kvane_floor --small-files DIR MANIFEST\n");
        return 2;
    }
    if (mode == Mode::small_files) return small_files_floor(argv[1], argv[2]);
    const int input = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (input < 0 || fstat(input, &info) != 0) return fail("cannot open", argv[1]);
    const auto input_size = static_cast<std::uint64_t>(info.st_size);
    const std::uint8_t* view = nullptr;
    if (input_size > 0) {
        void* mapped = mmap(nullptr, input_size, PROT_READ, MAP_SHARED, input, 0);
        if (mapped == MAP_FAILED) return fail("cannot view", argv[1]);
        madvise(mapped, input_size, MADV_SEQUENTIAL);
        view = static_cast<const std::uint8_t*>(mapped);
    }
    if (mode == Mode::memory) {
        std::printf("%016" PRIx64 "\n", xor_of_words(view, input_size));
        return 0;
    }
    std::FILE* manifest = std::fopen(argv[2], "r");
    if (manifest == nullptr) return fail("cannot open", argv[2]);
    char name[256];
    char file[256];
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // With --whole, the bytes between the streams are loaded too: from `loaded` up to each stream.
    std::uint64_t loaded = 0;
    std::uint64_t sum = 0;
    while (next_stream(manifest, name, &offset, &length, file)) {
        if (offset > input_size || length > input_size - offset) {
            errno = EINVAL;
            return fail("bad line in", argv[2]);
        }
        if (mode == Mode::whole && offset >= loaded) sum ^= xor_of_words(view + loaded, offset - loaded);
        bool written = false;
        if (mode == Mode::replace) {
            written = replace_output(name, view + offset, length);
        } else if (mode == Mode::whole || mode == Mode::whole_only) {
            written = write_whole_output(name, view + offset, length);
        } else {
            written = write_output(name, view + offset, length, O_TRUNC);
        }
        if (!written) return fail("cannot write", name);
        loaded = std::max(loaded, offset + length);
    }
    if (errno == EINVAL) return fail("bad line in", argv[2]);
    std::fclose(manifest);
    if (mode == Mode::whole) {
        sum ^= xor_of_words(view + loaded, input_size - loaded);
        std::printf("%016" PRIx64 "\n", sum);
    }
    return 0;
}
