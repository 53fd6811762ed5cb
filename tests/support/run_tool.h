#pragma once
// Runs a program the way a user at a terminal would, and collects everything it produces: the
// bytes it wrote to its terminal, to stdout and to stderr, and how it ended.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where the program's controlling terminal comes from.
enum class TerminalKind {
    // A pseudo-terminal in raw mode: the bytes read back are exactly the bytes written.
    pseudo,
    // None at all: the program runs in a session of its own with stdin from /dev/null, so
    // /dev/tty cannot be opened.
    none,
};

struct ToolCall {
    std::string binary;
    std::vector<std::string> arguments;  // argv[1] onwards; argv[0] is the binary
    std::string directory;  // working directory of the run
    std::vector<std::string> extra_environment;  // "NAME=value", added to (or replacing in) ours
    TerminalKind terminal = TerminalKind::pseudo;
    // When not empty (pseudo-terminal only): the first time the terminal has shown this text,
    // the program is stopped (SIGSTOP), while_paused is called with its process id, and the
    // program is continued. Lets a test change the program's files at a known point of its run.
    std::string pause_at = {};
    std::function<void(int pid)> while_paused = {};
    // When set: called on a thread of its own with the program's process id as soon as the
    // program is started, while its terminal and pipes are read. The program is not collected
    // (its process id stays its own) until the call returns, which it must do by itself, the
    // sooner once the program has ended (a zombie in /proc/PID/stat).
    std::function<void(int pid)> while_running = {};
    // When not 0 (pseudo-terminal only): the terminal is read as by a slow reader, at most 1 KiB at
    // a time and then not for this many milliseconds: it fills up, and the program must wait for it.
    std::uint32_t terminal_read_pause_ms = 0;
    // When not 0: the largest file the program may write (RLIMIT_FSIZE), in bytes.
    std::uint64_t file_size_limit = 0;
    // A program of the build machine (say, one that drops privileges and then starts the tool,
    // named in its arguments through target_command): started as it is. Otherwise binary is a
    // program built for the target and is started through target_command.
    bool host_program = false;
};

struct ToolRun {
    bool started = false;  // false when the terminal, pipes or process could not be made
    bool timed_out = false;  // the deadline passed and the program was killed
    int exit_status = -1;  // WEXITSTATUS (255 for a return of -1), or -1 when it did not exit
    int signal = 0;  // the signal that ended it, 0 when it exited
    std::string terminal;  // bytes written to the terminal (empty without one)
    std::string out;  // bytes written to stdout
    std::string err;  // bytes written to stderr
    bool paused = false;  // the program was stopped at pause_at and while_paused was called
    // The program's peak resident memory in KiB (ru_maxrss). On Linux it also counts what the
    // forked copy of the test process held before the program was started, so it is an upper
    // bound of the program's own peak.
    long peak_memory_kib = 0;
};

// The command words that start program, built for the target: a cross build's tests run it under
// the emulator that the build names, a native build's run it as it is.
[[nodiscard]] std::vector<std::string> target_command(const std::string& program);

// How long one run may take before it is killed and reported as timed out.
constexpr int RUN_DEADLINE_SECONDS = 60;

// Runs call.binary with call.arguments in call.directory and waits for it to end, reading its
// terminal, stdout and stderr all the while so that it never blocks on a full pipe. Returns what
// it wrote and how it ended; started is false (and nothing else is set) when the run could not
// be set up. A run still going after RUN_DEADLINE_SECONDS is killed with SIGKILL.
[[nodiscard]] ToolRun run_tool(const ToolCall& call);
