// kvane_floor INPUT MANIFEST: the floor of any extractor, for the benchmark. Told by the
// generator's manifest where every stream of INPUT lies and what it is called, it writes each
// one into that name in the current directory with one open, one write and one close, from a
// single view of the whole input: no search, no second look at a byte. Whatever kvane spends
// beyond this goes to finding the streams and to its own care (outputs that must not replace an
// input, lengths past the end, errors reported).
//
// Manifest lines: "<output name> <offset> <length> <SHA-256>", and comment lines starting with
// '#'. Exit status 0, or 1 when an input, the manifest or an output fails (a message says which).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int fail(const char* what, const char* name) {
    std::fprintf(stderr, "kvane_floor: %s %s: %s\n", what, name, std::strerror(errno));
    return 1;
}

// Writes size bytes from bytes into a new file name. Returns false when that fails.
bool write_output(const char* name, const std::uint8_t* bytes, std::uint64_t size) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            close(fd);
            return false;
        }
        bytes += written;
        size -= static_cast<std::uint64_t>(written);
    }
    return close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kvane_floor INPUT MANIFEST\n");
        return 2;
    }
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
    std::FILE* manifest = std::fopen(argv[2], "r");
    if (manifest == nullptr) return fail("cannot open", argv[2]);
    char line[1024];
    while (std::fgets(line, sizeof line, manifest) != nullptr) {
        if (line[0] == '#') continue;
        char name[256];
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        if (std::sscanf(line, "%255s %" SCNu64 " %" SCNu64, name, &offset, &length) != 3 || offset > input_size ||
            length > input_size - offset) {
            errno = EINVAL;
            return fail("bad line in", argv[2]);
        }
        if (!write_output(name, view + offset, length)) return fail("cannot write", name);
    }
    std::fclose(manifest);
    return 0;
}
