// Linux, the terminal room: the device, the writer thread that writes what is offered, and the
// clock that paces it. The folder's rooms are listed in README.md.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace {

// The terminal device, opened once on the first message; -2 when there is none. Its state (the
// static below) is the caller's thread's only: the writer thread is handed the device it opened.
int terminal_device() {
    static int terminal = -1;
    if (terminal == -1) {
        terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0) terminal = -2;
    }
    return terminal;
}

// Writes `size` bytes from `bytes` to `terminal`, waiting for it as long as it takes. Gives up
// (dropping the rest) when a write fails: the terminal is gone.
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

// Shared by the caller's thread (the main thread) and the writer thread: head, length and bytes
// only under lock; terminal and writer are set by the caller's thread before the writer starts
// and only read after. No signal handler touches it.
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

// Starts the writer thread for `terminal`, once. Returns false when it cannot be started.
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
            // The thread starts with the interrupts blocked, so that they always reach the main
            // thread: their handler must run where no output can be made behind its back.
            sigset_t interrupts;
            sigset_t before;
            sigemptyset(&interrupts);
            for (const int signal_number : INTERRUPTS) sigaddset(&interrupts, signal_number);
            pthread_sigmask(SIG_BLOCK, &interrupts, &before);
            pthread_t thread;
            if (pthread_create(&thread, &attributes, write_queued, nullptr) == 0) queue.writer = 1;
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

bool terminal_attached() { return terminal_device() >= 0; }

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
    assert(queue.length <= TERMINAL_QUEUE_SIZE);
    pthread_mutex_unlock(&queue.lock);
    return taken;
}

std::uint64_t clock_milliseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}
