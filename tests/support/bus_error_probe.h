#pragma once
// Whether a process here can go on after touching a page of a file view that the file has lost:
// the tool then maps zeros over the page in its SIGBUS handler and the access runs again. A real
// kernel always allows it; some user-mode emulators (qemu-user for i386, arm and s390x) raise
// the signal again and again instead, so tests of that recovery are skipped under them.
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

// The skip message of the tests that need the recovery.
constexpr const char* NO_BUS_ERROR_RECOVERY =
    "a process here cannot go on after a bus error in a file view (an emulator's limit; a real kernel allows it)";

namespace bus_error_probe {

inline void map_zeros_over(int, siginfo_t* info, void*) {
    const auto page = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~std::uintptr_t{4095};
    if (mmap(reinterpret_cast<void*>(page), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED) {
        _exit(2);
    }
}

// In a child: views a two-page file, empties it, and reads its second page. Exits 0 when the
// read gave zero; ended by SIGALRM when the handler keeps being called.
[[noreturn]] inline void try_recovery(std::string path) {
    alarm(10);
    const int fd = mkstemp(path.data());
    if (fd < 0) _exit(3);
    unlink(path.c_str());
    if (ftruncate(fd, 2 * 4096) != 0) _exit(3);
    void* view = mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) _exit(3);
    struct sigaction action {};
    action.sa_sigaction = map_zeros_over;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGBUS, &action, nullptr) != 0 || ftruncate(fd, 0) != 0) _exit(3);
    _exit(static_cast<const volatile std::uint8_t*>(view)[4096] == 0 ? 0 : 1);
}

}  // namespace bus_error_probe

// True when a process here recovers from a bus error in a file view as the tool does. Asked once
// (in a child process, which may take up to 10 s to give up); the answer is kept.
inline bool bus_errors_in_views_recoverable() {
    static const bool recoverable = [] {
        const std::string path = (std::filesystem::temp_directory_path() / "kvane-probe-XXXXXX").string();
        const pid_t child = fork();
        if (child == 0) bus_error_probe::try_recovery(path);
        if (child < 0) return true;
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return recoverable;
}
