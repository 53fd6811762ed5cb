// The signature search alone, in bytes per second, on 1 MiB buffers of random, text-like and
// adversarial bytes: find_signature as the tool runs it and through each search this processor
// runs (AVX-512VBMI2, AVX-512BW, AVX2, SSE2, plain), against the plain reference and a memmem loop.
// `signature_bench --search-path` only prints the name of the search the tool takes here.
// Every buffer carries the same known number of planted signatures, and each search's count is
// checked before anything is timed: a search that gives a wrong answer is never reported.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "base/memory.h"
#include "bench/corpus_gen.h"
#include "extract/signature.h"

namespace {

constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;
constexpr std::size_t PLANTED = 8;

struct Buffer {
    const char* name = nullptr;
    std::uint8_t* bytes = nullptr;  // BUFFER_SIZE bytes from mem_alloc
};

enum class Search { fast, plain, memmem_loop };

// The first signature in bytes by a loop of the C library's memmem (a GNU and BSD extension)
// over "WAVEfmt " that then looks back for "RIFF": the obvious way, for comparison. Same
// contract as find_signature.
std::size_t find_signature_memmem(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t tail_offset = 8;
    if (bytes.size() < SIGNATURE_SIZE) return bytes.size();
    const std::uint8_t* const data = bytes.data();
    std::size_t from = tail_offset;
    while (from + 8 <= bytes.size()) {
        const void* hit = memmem(data + from, bytes.size() - from, "WAVEfmt ", 8);
        if (hit == nullptr) break;
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (std::memcmp(data + at - tail_offset, "RIFF", 4) == 0) return at - tail_offset;
        from = at + 1;
    }
    return bytes.size();
}

// Counts the signatures in bytes, searching again just past each one found.
std::size_t count_signatures(std::span<const std::uint8_t> bytes, Search search) {
    std::size_t count = 0;
    std::size_t from = 0;
    for (;;) {
        const std::span<const std::uint8_t> rest = bytes.subspan(from);
        std::size_t found = rest.size();
        switch (search) {
            case Search::fast: found = find_signature(rest); break;
            case Search::plain: found = find_signature_plain(rest); break;
            case Search::memmem_loop: found = find_signature_memmem(rest); break;
        }
        if (found == rest.size()) return count;
        ++count;
        from += found + 1;
    }
}

// Times search over buffer, with find_signature forced to path.
void run_search(benchmark::State& state, const Buffer* buffer, Search search, SearchPath path) {
    const std::span<const std::uint8_t> bytes(buffer->bytes, BUFFER_SIZE);
    if (!force_search_path(path)) {
        state.SkipWithError("search not available");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(count_signatures(bytes, search));
    }
    (void)force_search_path(SearchPath::fastest);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(BUFFER_SIZE));
}

constexpr SearchPath EVERY_PATH[] = {SearchPath::avx512vbmi2, SearchPath::avx512, SearchPath::avx2, SearchPath::sse2,
                                     SearchPath::plain};

// Plants PLANTED signatures at seeded positions that do not overlap, one of them at the very
// last candidate position.
void plant_signatures(Rng& rng, std::uint8_t* bytes) {
    const std::size_t stride = BUFFER_SIZE / PLANTED;
    for (std::size_t k = 0; k + 1 < PLANTED; ++k) {
        write_signature(bytes + k * stride + rng_below(rng, stride - SIGNATURE_SIZE), 1000);
    }
    write_signature(bytes + BUFFER_SIZE - SIGNATURE_SIZE, 1000);
}

}  // namespace

// Builds the buffers, checks every search's answer on each, then runs the benchmarks. Returns 1
// when memory cannot be had or a search miscounts, else the benchmark library's outcome.
int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--search-path") {
        std::printf("%s\n", search_path_name(fastest_search_path()));
        return 0;
    }
    std::array<Buffer, 3> buffers = {{{"random", nullptr}, {"text", nullptr}, {"adversarial", nullptr}}};
    Rng rng{20260101};
    int status = 0;
    for (Buffer& buffer : buffers) {
        buffer.bytes = static_cast<std::uint8_t*>(mem_alloc(BUFFER_SIZE));
        if (buffer.bytes == nullptr) {
            std::fprintf(stderr, "signature_bench: out of memory\n");
            status = 1;
            break;
        }
        const std::span<std::uint8_t> bytes(buffer.bytes, BUFFER_SIZE);
        if (buffer.name == std::string_view("random")) fill_random(rng, bytes);
        if (buffer.name == std::string_view("text")) fill_text(rng, bytes);
        if (buffer.name == std::string_view("adversarial")) fill_adversarial(rng, bytes);
        plant_signatures(rng, buffer.bytes);
        for (const Search search : {Search::fast, Search::plain, Search::memmem_loop}) {
            for (const SearchPath path : EVERY_PATH) {
                if (!force_search_path(path)) continue;
                const std::size_t count = count_signatures(bytes, search);
                if (count != PLANTED) {
                    std::fprintf(stderr,
                                 "signature_bench: search %d (%s) finds %zu signatures in the %s buffer, not %zu\n",
                                 static_cast<int>(search), search_path_name(path), count, buffer.name, PLANTED);
                    status = 1;
                }
            }
            (void)force_search_path(SearchPath::fastest);
        }
    }
    if (status == 0) {
        for (const Buffer& buffer : buffers) {
            char name[64];
            std::snprintf(name, sizeof name, "find_signature/%s", buffer.name);
            benchmark::RegisterBenchmark(name, run_search, &buffer, Search::fast, SearchPath::fastest);
            for (const SearchPath path : EVERY_PATH) {
                if (!search_path_available(path)) continue;
                std::snprintf(name, sizeof name, "find_signature/%s/%s", search_path_name(path), buffer.name);
                benchmark::RegisterBenchmark(name, run_search, &buffer, Search::fast, path);
            }
            std::snprintf(name, sizeof name, "find_signature_plain/%s", buffer.name);
            benchmark::RegisterBenchmark(name, run_search, &buffer, Search::plain, SearchPath::fastest);
            std::snprintf(name, sizeof name, "memmem_loop/%s", buffer.name);
            benchmark::RegisterBenchmark(name, run_search, &buffer, Search::memmem_loop, SearchPath::fastest);
        }
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            status = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
    }
    for (Buffer& buffer : buffers) mem_free(buffer.bytes);
    return status;
}
