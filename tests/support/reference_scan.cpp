#include "reference_scan.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "reference_windows.h"
#include "tool_texts.h"

namespace {

std::string error_line(const char* what, const std::string& name, const char* reason) {
    return std::string("\r\nERROR!!! ") + what + " " + name + ": " + reason + "\r\n";
}

// What reading one input delivers: its content up to readable bytes (where reads stop), then zeros.
struct InputView {
    const std::vector<std::uint8_t>& content;
    std::uint64_t readable;
};

struct Model {
    const MemoryFaults& faults;
    std::set<std::string> inputs;  // names that outputs pass over
    std::set<std::string> existing;  // other names taken when the run starts: replaced, never written
    ReferenceRun run;
    std::uint32_t next_name = 0;
    std::uint64_t streams = 0;
    std::uint64_t temporaries = 0;

    void fail(const char* what, const std::string& name, const char* reason) {
        run.terminal += error_line(what, name, reason);
        run.status = -3;
    }

    // The stream of total bytes at start: one more stream, written into the next name.
    void extract(const InputView& view, std::int64_t start, std::int64_t total) {
        ++streams;
        std::string name;
        bool replacing = false;
        for (;;) {
            name = output_name(next_name++);
            // An input's name is passed over; one that cannot be examined is an output that
            // cannot be created.
            if (inputs.count(name) != 0) continue;
            if (faults.identity_fails.count(name) != 0) return fail("cannot create", name, MEMORY_OPEN_ERROR);
            if (existing.count(name) == 0) break;
            // An existing name: passed over when some input's identity is unknown; replaced otherwise.
            if (!protection_complete()) continue;
            replacing = true;
            break;
        }
        if (faults.create_fails.count(name) != 0) {
            return fail(replacing ? "cannot create a file to replace" : "cannot create", name, MEMORY_CREATE_ERROR);
        }
        FileImage image;
        if (total > 0) {
            // The bytes the input delivers, then zeros up to the declared length.
            const auto first = static_cast<std::uint64_t>(start);
            const std::uint64_t end = first + static_cast<std::uint64_t>(total);
            const std::uint64_t stored_end = std::max(first, std::min(end, view.readable));
            image_append(image, view.content.data() + first, static_cast<std::size_t>(stored_end - first));
            image_append_zeros(image, end - stored_end);
        }
        // An output that cannot be completely written or closed is discarded.
        const auto limit = faults.write_limits.find(name);
        if (limit != faults.write_limits.end() && image.size() > limit->second) {
            return fail("cannot write", name, MEMORY_WRITE_ERROR);
        }
        if (faults.close_fails.count(name) != 0) return fail("cannot write", name, MEMORY_CLOSE_ERROR);
        // A free name that another run takes meanwhile is replaced as a later run would, unless
        // no taken name may be.
        if (faults.directory_meanwhile.count(name) != 0) {
            return fail(replacing ? "cannot replace" : "cannot create", name, MEMORY_DIRECTORY_ERROR);
        }
        if (!replacing && faults.taken_meanwhile.count(name) != 0 && !protection_complete()) {
            return fail("cannot create", name, "File exists");
        }
        if (faults.replace_fails.count(name) != 0) {
            return fail(replacing ? "cannot replace" : "cannot create", name, MEMORY_REPLACE_ERROR);
        }
        run.outputs.push_back(ReferenceOutput{name, std::move(image)});
    }

    [[nodiscard]] bool protection_complete() const {
        return std::none_of(inputs.begin(), inputs.end(),
                            [&](const std::string& input) { return faults.identity_fails.count(input) != 0; });
    }

    void scan(const ReferenceInput& input) {
        if (!input.exists || faults.open_fails.count(input.name) != 0) return;
        run.terminal += "\r\n";
        if (faults.size_fails.count(input.name) != 0) return;
        const std::int64_t size =
            input.measured_size < 0 ? static_cast<std::int64_t>(input.content.size()) : input.measured_size;
        if (size <= SIGNATURE_BYTES) return;
        const std::size_t readable = input.content.size();
        const InputView view{input.content, readable};

        // Signatures lie only in what reads deliver: the zeros after it never form one.
        const std::vector<PlacedSignature> signatures =
            signatures_in(std::string_view(reinterpret_cast<const char*>(input.content.data()), readable));
        for (const ScanWindow& window : scan_windows(size, signatures)) {
            if (window.taken >= 0) {
                const PlacedSignature& taken = signatures[static_cast<std::size_t>(window.taken)];
                extract(view, taken.at, taken.total);
            }
            add_line(run.terminal, progress(input.name, window.percent, static_cast<std::int64_t>(streams)));
        }
    }
};

// Reads a decimal number at text[at...], moving at past it. Returns false when there is none.
bool read_number(const std::string& text, std::size_t& at, std::uint64_t& number) {
    const std::size_t first = at;
    number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 19) {
        number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
    }
    return at > first;
}

bool read_literal(const std::string& text, std::size_t& at, const std::string& literal) {
    if (text.compare(at, literal.size(), literal) != 0) return false;
    at += literal.size();
    return true;
}

}  // namespace

ReferenceRun reference_run(const std::vector<ReferenceInput>& inputs, const MemoryFaults& faults,
                           const std::vector<std::string>& existing) {
    Model model{faults, {}, {existing.begin(), existing.end()}, {}};
    for (const ReferenceInput& input : inputs) {
        if (input.exists) model.inputs.insert(input.name);
    }
    for (const ReferenceInput& input : inputs) model.scan(input);
    return model.run;
}

bool cap_declared_lengths(std::vector<std::uint8_t>& bytes, std::uint64_t most_fill) {
    const std::uint64_t reach = bytes.size() + most_fill;
    for (int pass = 0; pass < 8; ++pass) {
        bool changed = false;
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        for (const PlacedSignature& signature : signatures_in(view)) {
            if (signature.total <= 0 || static_cast<std::uint64_t>(signature.total) <= reach) continue;
            const auto length = static_cast<std::uint32_t>(signature.total) - 8u;
            const auto capped = static_cast<std::uint32_t>(length % reach);
            const auto p = static_cast<std::size_t>(signature.at);
            for (std::size_t k = 0; k < 4; ++k) bytes[p + 4 + k] = static_cast<std::uint8_t>(capped >> (8 * k));
            changed = true;
        }
        if (!changed) return true;
    }
    return false;
}

std::vector<ReferenceOutput> memory_run_outputs() {
    std::vector<ReferenceOutput> outputs;
    for (const std::string& name : memory_outputs()) {
        // A name made and then removed (an output that could not be completely written) is not an output.
        const FileImage* image = memory_file(name);
        if (image != nullptr) outputs.push_back(ReferenceOutput{name, *image});
    }
    return outputs;
}

std::string check_changing_input_run(const std::string& name, const std::vector<std::uint8_t>& before,
                                     const std::vector<std::uint8_t>& after, const std::string& terminal,
                                     const std::vector<ReferenceOutput>& outputs, int status) {
    if (status != 0) return "status " + std::to_string(status);
    const auto size = static_cast<std::int64_t>(before.size());

    // The terminal: "\r\n", then progress lines that end the scan.
    std::size_t at = 0;
    if (!read_literal(terminal, at, "\r\n")) return "the terminal does not start with \\r\\n";
    std::uint64_t last_percent = 0;
    std::uint64_t last_streams = 0;
    bool ended = size <= SIGNATURE_BYTES;
    while (at < terminal.size()) {
        std::uint64_t percent = 0;
        std::uint64_t streams = 0;
        if (ended) return "a progress line after the one showing 100%";
        if (!read_literal(terminal, at, "\rProceeding file " + name + ", ") || !read_number(terminal, at, percent) ||
            !read_literal(terminal, at, "%, total WAVEs ") || !read_number(terminal, at, streams)) {
            return "unexpected terminal bytes at " + std::to_string(at);
        }
        if (percent < last_percent || percent > 100) return "percentages out of order";
        if (streams < last_streams || streams > last_streams + 1) return "stream counts out of order";
        last_percent = percent;
        last_streams = streams;
        ended = percent == 100;
    }
    if (!ended) return "the scan never showed 100%";
    if (last_streams != outputs.size()) return "the last count is not the number of outputs";

    // The outputs: each one made of the input's bytes at increasing offsets.
    const auto byte_before = [&](std::int64_t x) {
        return x < static_cast<std::int64_t>(before.size()) ? before[static_cast<std::size_t>(x)] : std::uint8_t{0};
    };
    const auto byte_after = [&](std::int64_t x) {
        return x < static_cast<std::int64_t>(after.size()) ? after[static_cast<std::size_t>(x)] : std::uint8_t{0};
    };
    const std::int64_t longest = static_cast<std::int64_t>(std::max(before.size(), after.size()));
    std::int64_t lowest_start = 0;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const ReferenceOutput& output = outputs[k];
        if (output.name != output_name(k)) return "output " + output.name + " out of order";
        const FileImage& image = output.image;
        if (image.size() == 0) {
            // A header that declares no positive length: its place is not known, only that the
            // scan moved on past it.
            lowest_start += SIGNATURE_BYTES;
            continue;
        }
        if (image.size() >= 8) {
            const std::int32_t total =
                declared_total(image_byte(image, 4), image_byte(image, 5), image_byte(image, 6), image_byte(image, 7));
            if (total <= 0 || static_cast<std::uint64_t>(total) != image.size()) {
                return output.name + " is not as long as its header declares";
            }
        }
        // The signature first, as a quick filter; then every byte up to where both the image
        // and the input hold nothing but zeros.
        const auto fits_at = [&](std::int64_t s) {
            const auto checked = static_cast<std::int64_t>(std::min<std::uint64_t>(image.size(), 16));
            for (std::int64_t x = 0; x < checked; ++x) {
                const std::uint8_t b = image_byte(image, static_cast<std::uint64_t>(x));
                if (b != byte_before(s + x) && b != byte_after(s + x)) return false;
            }
            for (std::int64_t x = checked; x < static_cast<std::int64_t>(image.size()); ++x) {
                if (x >= static_cast<std::int64_t>(image.bytes.size()) && s + x >= longest) break;
                const std::uint8_t b = image_byte(image, static_cast<std::uint64_t>(x));
                if (b != byte_before(s + x) && b != byte_after(s + x)) return false;
            }
            return true;
        };
        std::int64_t start = -1;
        for (std::int64_t s = lowest_start; s + SIGNATURE_BYTES < size; ++s) {
            if (fits_at(s)) {
                start = s;
                break;
            }
        }
        if (start < 0) return output.name + " holds bytes the input never held at any place the scan could find it";
        lowest_start = start + static_cast<std::int64_t>(image.size());
    }
    return {};
}
