#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One stream the parent reads until its end.
struct Source {
    int fd = -1;
    std::string* bytes = nullptr;
};

// The environment of the child: ours, with the extra "NAME=value" entries added or replacing.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& added : extra) {
            if (added.substr(0, added.find('=')) == name) replaced = true;
        }
        if (!replaced) result.push_back(text);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// A null-terminated vector of pointers into strings, which must outlive it.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// In the child, after its terminal is set up: stdout and stderr to the pipes, into the working
// directory, and on to the program. Only async-signal-safe calls; never returns.
[[noreturn]] void become_tool(int out_fd, int err_fd, const char* directory, char** argv, char** envp,
                              std::uint64_t file_size_limit) {
    if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) _exit(126);
    if (file_size_limit != 0) {
        const struct rlimit limit = {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (chdir(directory) != 0) _exit(126);
    execve(argv[0], argv, envp);
    _exit(127);
}

// Stops child, and once it is stopped (rather than ended), calls while_paused with its process
// id; then lets it go on. Returns true when while_paused was called.
bool pause_child(pid_t child, const std::function<void(int pid)>& while_paused) {
    if (kill(child, SIGSTOP) != 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves an end, should the child have ended first, to be collected by reap().
    while (waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;
    }
    const bool stopped = info.si_code == CLD_STOPPED;
    if (stopped && while_paused) while_paused(static_cast<int>(child));
    kill(child, SIGCONT);
    return stopped;
}

// Reads every source until its end (EOF, or EIO from a pseudo-terminal master whose other side
// is closed) or until deadline. sources[0] is the terminal: when it first shows call.pause_at,
// the child is paused there. Returns false when the deadline passed first.
bool drain(std::array<Source, 3>& sources, Clock::time_point deadline, const ToolCall& call, pid_t child,
           ToolRun& run) {
    bool pause_pending = !call.pause_at.empty();
    for (;;) {
        std::array<pollfd, 3> polled{};
        nfds_t count = 0;
        std::array<Source*, 3> polled_source{};
        for (Source& source : sources) {
            if (source.fd < 0) continue;
            polled[count] = pollfd{source.fd, POLLIN, 0};
            polled_source[count] = &source;
            ++count;
        }
        if (count == 0) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const int ready = poll(polled.data(), count, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents == 0) continue;
            Source& source = *polled_source[k];
            std::array<char, 4096> chunk{};
            const bool slow = &source == &sources[0] && call.terminal_read_pause_ms != 0;
            const ssize_t got = read(source.fd, chunk.data(), slow ? 1024 : chunk.size());
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(call.terminal_read_pause_ms));
            if (got > 0) {
                source.bytes->append(chunk.data(), static_cast<std::size_t>(got));
                if (pause_pending && &source == &sources[0] && source.bytes->find(call.pause_at) != std::string::npos) {
                    pause_pending = false;
                    run.paused = pause_child(child, call.while_paused);
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(source.fd);
                source.fd = -1;
            }
        }
    }
}

// Waits for the child to end, killing it when deadline passes first; fills in how it ended.
void reap(pid_t child, Clock::time_point deadline, ToolRun& run) {
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return;
        if (Clock::now() >= deadline) {
            run.timed_out = true;
            kill(child, SIGKILL);
            while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            break;
        }
        usleep(1000);
    }
    run.peak_memory_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
}

}  // namespace

std::vector<std::string> target_command(const std::string& program) {
    // KVANE_EMULATOR is empty in a native build. A user-mode emulator runs the program in its own
    // process, so the process id, the signals and the exit status are still the program's.
    if (std::string_view(KVANE_EMULATOR).empty()) return {program};
    return {KVANE_EMULATOR, program};
}

ToolRun run_tool(const ToolCall& call) {
    ToolRun run;
    std::vector<std::string> argument_strings =
        call.host_program ? std::vector<std::string>{call.binary} : target_command(call.binary);
    argument_strings.insert(argument_strings.end(), call.arguments.begin(), call.arguments.end());
    std::vector<char*> argv = pointers_to(argument_strings);
    std::vector<std::string> environment_strings = child_environment(call.extra_environment);
    std::vector<char*> envp = pointers_to(environment_strings);

    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    if (pipe2(out_pipe.data(), O_CLOEXEC) != 0) return run;
    if (pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return run;
    }

    int master = -1;
    pid_t child = -1;
    if (call.terminal == TerminalKind::pseudo) {
        child = forkpty(&master, nullptr, nullptr, nullptr);
        if (child == 0) {
            // The slave is stdin, stdout, stderr and the controlling terminal now. Raw mode, so
            // that no "\n" becomes "\r\n" and nothing is echoed.
            termios mode{};
            if (tcgetattr(STDIN_FILENO, &mode) != 0) _exit(126);
            cfmakeraw(&mode);
            if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) _exit(126);
            become_tool(out_pipe[1], err_pipe[1], call.directory.c_str(), argv.data(), envp.data(),
                        call.file_size_limit);
        }
    } else {
        child = fork();
        if (child == 0) {
            // A new session has no controlling terminal, and stdin is no terminal either.
            if (setsid() < 0) _exit(126);
            const int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) _exit(126);
            become_tool(out_pipe[1], err_pipe[1], call.directory.c_str(), argv.data(), envp.data(),
                        call.file_size_limit);
        }
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (child < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return run;
    }
    run.started = true;

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(RUN_DEADLINE_SECONDS);
    std::array<Source, 3> sources{Source{master, &run.terminal}, Source{out_pipe[0], &run.out},
                                  Source{err_pipe[0], &run.err}};
    std::thread watcher;
    if (call.while_running) watcher = std::thread(call.while_running, static_cast<int>(child));
    const bool drained = drain(sources, deadline, call, child, run);
    if (!drained) {
        run.timed_out = true;
        kill(child, SIGKILL);
    }
    for (Source& source : sources) {
        if (source.fd >= 0) close(source.fd);
    }
    if (watcher.joinable()) watcher.join();
    reap(child, deadline, run);
    if (!drained) run.timed_out = true;
    return run;
}
