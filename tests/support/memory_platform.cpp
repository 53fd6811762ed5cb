// The platform layer over in-memory files, for tests and fuzzers: every call of platform.h, linked
// in place of the real implementation. Control and inspection are in memory_platform.h.
#include "memory_platform.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/wildcard.h"
#include "platform/platform.h"

namespace {

// The kinds of entry: only regular files can be opened for reading or returned by memory_file; a
// device swallows every write; a directory stops output_name from taking its name and is marked as
// one in searches.
enum class Kind { regular, directory, device };

// One named entry, kept at a fixed index in State::files for the whole run; that index plus one is
// the identity that searches and file_identity_of report.
struct MemoryFile {
    std::string name;
    Kind kind = Kind::regular;
    FileImage image;
    // False once memory_remove took its name away, and from the start for an output made without a
    // temporary name; by_name then has no entry for it, though open handles can still reach it.
    bool present = true;
    std::uint64_t reads = 0;  // file_read_at and file_transfer calls with it as input
    std::string output_for;  // for an output not named yet, the name it is to take; faults go by it
};

// The output being written, from output_create to output_name or output_discard.
struct OutputState {
    // True from output_create until output_name names it or output_discard drops it; both then
    // reset the whole state to its defaults.
    bool exists = false;
    // Set by output_close, or by output_discard closing it; output_name needs it set and
    // output_close needs it clear.
    bool closed = false;
    // The index of its entry in State::files; handle is the index of its handle in State::handles,
    // which is its FileRef value.
    std::size_t file = 0;
    std::size_t handle = 0;
    std::string temporary;  // its temporary name, or empty when it has none
};

struct OpenFile {
    std::size_t file = 0;
    // True for a handle from output_create: reads, views and data lookups refuse it, while writes
    // and lengths require it.
    bool output = false;
    // Cleared by closing; the handle stays in State::handles, so a later call with the same
    // FileRef is caught by handle_of instead of reaching another file.
    bool open = true;
    std::uint64_t position = 0;  // outputs only
};

// All the state of the platform, a single instance behind state(); memory_reset replaces it
// wholesale, dropping every file, handle, view and output.
struct State {
    std::vector<MemoryFile> files;  // never shrinks: an index is a file's identity
    // Holds only present names; removing a name and putting it again adds a new entry with a new
    // identity, while putting a present name reuses its entry.
    std::map<std::string, std::size_t> by_name;
    std::vector<OpenFile> handles;  // a FileRef is an index
    // Everything terminal_write wrote and terminal_offer took, unless faults.no_terminal was set.
    std::string terminal;
    // The names given by output_name, in the order they were given.
    std::vector<std::string> outputs;
    MemoryFaults faults;
    MemoryStats stats;
    // Copied out by last_error_text; each failing call sets it, and successful calls leave it as
    // it was.
    std::string last_error = "Success";
    std::vector<std::uint8_t> view;  // the bytes of the open view
    std::size_t view_file = 0;  // the handle whose view it is
    std::uint64_t view_from = 0;  // the file offset where it starts
    std::size_t view_behind = 0;  // bytes of the view given back by file_view_behind
    bool view_open = false;
    bool view_failed = false;  // the view holds zeros where its file's reads fail
    OutputState output;
    // Advanced by one at each clock_milliseconds call, so the first call returns 1.
    std::uint64_t clock = 0;
    std::uint64_t renumbered = 0;  // identities given afresh, for MemoryFaults::renumbers
};

// A function-local static, so it exists on first use whatever the order of static initialisation.
State& state() {
    static State the_state;
    return the_state;
}

// Counts a call, and ends a run that goes on far longer than it could.
void count_call() {
    State& s = state();
    ++s.stats.calls;
    // A limit of 0 means none; with a limit of 1000 the 1001st call aborts, ending a run that
    // keeps calling instead of returning.
    if (s.faults.call_limit != 0 && s.stats.calls > s.faults.call_limit) {
        std::fprintf(stderr, "memory platform: more than %llu calls, the run does not end\n",
                     static_cast<unsigned long long>(s.faults.call_limit));
        std::abort();
    }
}

// Misuse is only recorded for tests to inspect; the calling function decides whether to go on, and
// several do.
void misuse(const std::string& what) { state().stats.misuse.push_back(what); }

// The open file behind a FileRef, or null (and a misuse noted) when there is none.
OpenFile* handle_of(FileRef file, const char* call) {
    State& s = state();
    // A negative value, one past every handle opened, and a closed handle all count; handles are
    // never reused, so a FileRef kept after closing stays invalid.
    if (file.value < 0 || static_cast<std::size_t>(file.value) >= s.handles.size() ||
        !s.handles[static_cast<std::size_t>(file.value)].open) {
        misuse(std::string(call) + " on a file that is not open");
        return nullptr;
    }
    return &s.handles[static_cast<std::size_t>(file.value)];
}

// Looks names up through by_name only, so removed entries are not found. The pointer is into
// State::files and stays valid only until that vector next grows.
MemoryFile* present_file(const std::string& name) {
    State& s = state();
    const auto found = s.by_name.find(name);
    return found == s.by_name.end() ? nullptr : &s.files[found->second];
}

// Reuses the entry already holding the name, changing only its kind: its image, read count and
// index stay, so putting a name twice keeps its identity. Returns the index.
std::size_t add_entry(const std::string& name, Kind kind) {
    State& s = state();
    const auto found = s.by_name.find(name);
    if (found != s.by_name.end()) {
        s.files[found->second].kind = kind;
        return found->second;
    }
    s.files.push_back(MemoryFile{name, kind, {}, true, 0, {}});
    s.by_name[name] = s.files.size() - 1;
    return s.files.size() - 1;
}

// Counts a read of file and applies the change planned for it, if any.
void before_read(MemoryFile& file) {
    // Counted before the changes are looked at, so a change with before_read 1 applies before the
    // first read, 2 before the second, and so on.
    ++file.reads;
    for (const FileChange& change : state().faults.changes) {
        // The content replaces the whole image, hole included; should two changes share a count,
        // the later one in the list is what remains.
        if (change.name == file.name && change.before_read == file.reads) file.image = image_of(change.content);
    }
}

// Where reads of file start to fail: at an offset it has, or never (UINT64_MAX).
std::uint64_t failing_from(const MemoryFile& file) {
    const auto failing = state().faults.reads_fail_from.find(file.name);
    // An offset at or past the current size never fails, e.g. a fault at 100 on a 50-byte file;
    // the size is read at each call, so a change that lengthens the file can bring that offset
    // into range.
    if (failing == state().faults.reads_fail_from.end() || failing->second >= file.image.size()) return UINT64_MAX;
    return failing->second;
}

// How many bytes from offset a read of file may deliver: up to its end, or up to where its
// reads fail.
std::uint64_t readable_from(const MemoryFile& file, std::uint64_t offset) {
    // E.g. a 100-byte file whose reads fail from 60: from offset 50 a read may deliver 10 bytes,
    // from 70 none.
    const std::uint64_t end = std::min(file.image.size(), failing_from(file));
    return offset < end ? end - offset : 0;
}

// The name by which faults find file: the one an output is to take, or its own.
const std::string& fault_name(const MemoryFile& file) { return file.output_for.empty() ? file.name : file.output_for; }

// Copies logical bytes [offset, offset + size) into `to`. Stored bytes hold the hole of
// hole_length zeros inserted at hole_at, and counted zeros follow them, so offsets past the hole
// are stored hole_length earlier. Each pass copies a part lying wholly before, inside or after the
// hole.
void copy_out(const FileImage& image, std::uint64_t offset, std::uint8_t* to, std::size_t size) {
    const std::uint64_t hole_end = image.hole_at + image.hole_length;
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        std::size_t part = size - done;
        // Inside the hole: with a 3-byte head and a hole of 10, offsets 3 to 12 read as zeros, and
        // offset 14 is taken from stored index 4.
        if (image.hole_length != 0 && at >= image.hole_at && at < hole_end) {
            part = static_cast<std::size_t>(std::min<std::uint64_t>(part, hole_end - at));
            std::memset(to + done, 0, part);
        } else {
            // A part before the hole stops at hole_at, so the next pass starts on the hole.
            const bool before_hole = image.hole_length != 0 && at < image.hole_at;
            if (before_hole) part = static_cast<std::size_t>(std::min<std::uint64_t>(part, image.hole_at - at));
            const std::uint64_t stored_at = image.hole_length != 0 && !before_hole ? at - image.hole_length : at;
            std::size_t stored = 0;
            if (stored_at < image.bytes.size()) {
                stored = static_cast<std::size_t>(std::min<std::uint64_t>(part, image.bytes.size() - stored_at));
                std::memcpy(to + done, image.bytes.data() + stored_at, stored);
            }
            // The stored bytes ran out: the rest of the part is counted zeros or lies past the
            // end.
            std::memset(to + done + stored, 0, part - stored);
        }
        done += part;
    }
}

// Writes size bytes at the handle's position, as far as the file's write limit lets. Returns the
// number of bytes written.
std::size_t write_at_position(OpenFile& handle, const std::uint8_t* bytes, std::size_t size) {
    MemoryFile& file = state().files[handle.file];
    // A device takes every byte and keeps none; the position does not move.
    if (file.kind == Kind::device) return size;
    std::size_t count = size;
    // The limit is looked up by fault_name, so one set on an output's final name holds while it is
    // written under a temporary name or none.
    const auto limit = state().faults.write_limits.find(fault_name(file));
    if (limit != state().faults.write_limits.end()) {
        // E.g. limit 100 at position 90: a 20-byte write writes 10; at or past the limit nothing
        // is written, and the caller sees the short count.
        const std::uint64_t room = limit->second > handle.position ? limit->second - handle.position : 0;
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, room));
    }
    // The usual case for outputs written from their start: appending keeps trailing zeros counted,
    // not stored.
    if (handle.position == file.image.size()) {
        image_append(file.image, bytes, count);
    } else {
        // Writing inside the file or beyond its end: rebuild it whole (rare, never for outputs
        // that are written from their start).
        std::vector<std::uint8_t> whole(static_cast<std::size_t>(file.image.size()));
        copy_out(file.image, 0, whole.data(), whole.size());
        // A position past the end leaves a gap that resize fills with zeros; image_of then stores
        // them, and a hole the image had becomes stored zeros.
        const auto end = static_cast<std::size_t>(handle.position) + count;
        if (whole.size() < end) whole.resize(end);
        std::memcpy(whole.data() + handle.position, bytes, count);
        file.image = image_of(std::move(whole));
    }
    // Advances by what was written, not by what was asked.
    handle.position += count;
    return count;
}

// Handles are appended and never reused, so a FileRef is the index of its handle. The open counts
// and their peaks let tests check how many files were open at once.
FileRef open_handle(std::size_t file, bool output) {
    State& s = state();
    s.handles.push_back(OpenFile{file, output, true, 0});
    if (output) {
        s.stats.most_open_outputs = std::max(s.stats.most_open_outputs, ++s.stats.open_outputs);
    } else {
        s.stats.most_open_inputs = std::max(s.stats.most_open_inputs, ++s.stats.open_inputs);
    }
    return FileRef{static_cast<std::intptr_t>(s.handles.size() - 1)};
}

}  // namespace

// ---- File images ----------------------------------------------------------------------------

FileImage image_of(std::vector<std::uint8_t> bytes) {
    // Trailing zeros are counted rather than stored, e.g. {1, 0, 0} gives one stored byte and 2
    // counted zeros; the result has no hole.
    FileImage image;
    image.bytes = std::move(bytes);
    while (!image.bytes.empty() && image.bytes.back() == 0) {
        image.bytes.pop_back();
        ++image.zeros;
    }
    return image;
}

// Adds bytes at the end, keeping stored bytes from ending in a zero.
void image_append(FileImage& image, const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    // All zeros: the first byte is 0 and every byte equals the next.
    if (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0) {
        image.zeros += size;
        return;
    }
    std::size_t last = size;
    while (data[last - 1] == 0) --last;
    // The zeros counted so far now precede nonzero bytes, so they are stored: 2 counted zeros then
    // {5, 0, 0} store {0, 0, 5} and leave 2 counted.
    image.bytes.insert(image.bytes.end(), static_cast<std::size_t>(image.zeros), std::uint8_t{0});
    image.bytes.insert(image.bytes.end(), data, data + last);
    image.zeros = size - last;
}

// Growing by zeros stores nothing: only the count rises.
void image_append_zeros(FileImage& image, std::uint64_t count) { image.zeros += count; }

void image_truncate(FileImage& image, std::uint64_t size) {
    // Never grows the image; file_set_length grows with image_append_zeros instead.
    if (size >= image.size()) return;
    if (size >= image.bytes.size()) {
        // The cut falls in the counted zeros, e.g. 10 stored bytes and 5 zeros cut to 12 leave 2
        // zeros.
        image.zeros = size - image.bytes.size();
        return;
    }
    image.bytes.resize(static_cast<std::size_t>(size));
    // image_of moves any zeros now at the end of the stored bytes into the count.
    image = image_of(std::move(image.bytes));
}

std::uint8_t image_byte(const FileImage& image, std::uint64_t offset) {
    // Same mapping as copy_out, one byte at a time: a 3-byte head and a hole of 10 give 0 at
    // offsets 3 to 12 and read offset 13 from stored index 3.
    if (image.hole_length != 0 && offset >= image.hole_at) {
        if (offset < image.hole_at + image.hole_length) return 0;
        offset -= image.hole_length;
    }
    return offset < image.bytes.size() ? image.bytes[static_cast<std::size_t>(offset)] : 0;
}

// ---- Test control ---------------------------------------------------------------------------

void memory_reset() { state() = State{}; }

// Replaces the image of a present entry, which becomes regular, or adds one; handles open on that
// entry then read the new bytes.
void memory_put_file(const std::string& name, std::vector<std::uint8_t> bytes) {
    const std::size_t file = add_entry(name, Kind::regular);
    state().files[file].image = image_of(std::move(bytes));
}

void memory_put_sparse_file(const std::string& name, const std::vector<std::uint8_t>& head, std::uint64_t hole_length,
                            const std::vector<std::uint8_t>& tail) {
    std::vector<std::uint8_t> bytes = head;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    FileImage image = image_of(std::move(bytes));
    // A tail ending in zero, or an empty one, is noted: image_of counts trailing zeros instead of
    // storing them, and this layout needs stored bytes to end with the tail's last byte.
    if (tail.empty() || tail.back() == 0) misuse("a sparse file whose tail ends in a zero byte");
    // The hole starts where the head ends: a 3-byte head and hole_length 10 put the tail at offset
    // 13.
    image.hole_at = head.size();
    image.hole_length = hole_length;
    state().files[add_entry(name, Kind::regular)].image = std::move(image);
}

// On a present name only the kind changes; the entry keeps its image but can no longer be opened
// for reading.
void memory_put_directory(const std::string& name) { add_entry(name, Kind::directory); }

// Writes to a device are taken and dropped; it cannot be opened for reading.
void memory_put_device(const std::string& name) { add_entry(name, Kind::device); }

// The entry stays in State::files, so its index is never given to another file and handles open on
// it can still read it; only the name is freed.
void memory_remove(const std::string& name) {
    State& s = state();
    const auto found = s.by_name.find(name);
    if (found == s.by_name.end()) return;
    s.files[found->second].present = false;
    s.by_name.erase(found);
}

// Null for an absent name, a directory or a device.
const FileImage* memory_file(const std::string& name) {
    const MemoryFile* file = present_file(name);
    return file == nullptr || file->kind != Kind::regular ? nullptr : &file->image;
}

const std::string& memory_terminal() { return state().terminal; }

const std::vector<std::string>& memory_outputs() { return state().outputs; }

// The name output_create gives its k-th output when faults.named_temporaries is set; counting
// starts at 1, so a test can predict the names.
std::string memory_temporary_name(std::uint64_t k) {
    char name[32];
    std::snprintf(name, sizeof name, ".kvane-%016llx.tmp", static_cast<unsigned long long>(k));
    return name;
}

// Mutable, so a test can set or change faults between calls of the tool.
MemoryFaults& memory_faults() { return state().faults; }

const MemoryStats& memory_stats() { return state().stats; }

// ---- Terminal -------------------------------------------------------------------------------

bool terminal_attached() {
    count_call();
    // The terminal is attached unless faults.no_terminal says otherwise.
    return !state().faults.no_terminal;
}

void terminal_write(const char* bytes, std::size_t size) {
    count_call();
    // With no terminal, the bytes are dropped.
    if (!state().faults.no_terminal) state().terminal.append(bytes, size);
}

std::size_t terminal_offer(const char* bytes, std::size_t size) {
    count_call();
    State& s = state();
    ++s.stats.terminal_offers;
    // With no terminal every byte is reported taken.
    if (s.faults.no_terminal) return size;
    // E.g. terminal_takes 3 and an offer of 10 take 3; terminal_takes 0 takes nothing at any
    // offer.
    const std::size_t taken = std::min(size, s.faults.terminal_takes);
    s.terminal.append(bytes, taken);
    return taken;
}

// Time moves on by a millisecond at each look, so that pacing by time happens, and happens the
// same way in every run.
std::uint64_t clock_milliseconds() { return ++state().clock; }

// ---- Directory search -----------------------------------------------------------------------

struct DirSearch {
    std::vector<std::size_t> matches;  // files, in the order they were added
    // The next index of matches to describe; search_open describes the first itself, so it starts
    // at 1.
    std::size_t next = 0;
    std::string name;  // the current entry's bare name
};

// Only '/' separates names here, as search_open and in_current_directory assume.
bool is_directory_separator(char c) { return c == '/'; }

namespace {

// Fills entry for one match; entry->name points into search.name, so it holds only until the next
// entry of the same search.
void describe(DirSearch& search, std::size_t index, std::string_view name, SearchEntry* entry) {
    const MemoryFile& file = state().files[index];
    search.name.assign(name);
    entry->attributes = file.kind == Kind::directory ? ATTRIBUTE_DIRECTORY
                        : file.kind == Kind::device  ? ATTRIBUTE_DEVICE
                                                     : 0;
    entry->size = file.kind == Kind::regular ? file.image.size() : 0;
    entry->name = search.name.c_str();
    // Index plus one, the same number file_identity_of gives unless renumbering, so a search
    // result and a lookup by name agree.
    entry->identity = FileIdentity{1, index + 1};
    // Names listed in identity_fails report their identity unknown.
    entry->identity_known = state().faults.identity_fails.count(file.name) == 0;
    // search_leaves only affects regular files; directories and devices give both. nothing leaves
    // both asked, identity_and_size leaves neither, and any other value leaves the identity out
    // but the size in.
    const SearchLeaves leaves = file.kind == Kind::regular ? state().faults.search_leaves : SearchLeaves::nothing;
    entry->identity_asked = leaves == SearchLeaves::nothing;
    entry->size_asked = leaves != SearchLeaves::identity_and_size;
    // What the search did not supply is cleared, so the caller must get it by other calls.
    if (!entry->identity_asked) {
        entry->identity = FileIdentity{};
        entry->identity_known = false;
    }
    if (!entry->size_asked) entry->size = 0;
    // True for names with no '/', that is entries put without a directory.
    entry->in_current_directory = file.name.find('/') == std::string::npos;
}

}  // namespace

DirSearch* search_open(const char* pattern, SearchEntry* first) {
    count_call();
    State& s = state();
    const std::string_view whole(pattern);
    const std::size_t cut = whole.rfind('/');
    const std::size_t name_start = cut == std::string_view::npos ? 0 : cut + 1;
    const std::string_view directory = whole.substr(0, name_start);
    const std::string_view name_pattern = whole.substr(name_start);

    auto* search = new DirSearch;
    // Without wildcards the whole pattern is looked up as a name, giving at most one match.
    if (!has_wildcard(name_pattern)) {
        const auto found = s.by_name.find(std::string(whole));
        if (found != s.by_name.end()) search->matches.push_back(found->second);
    } else {
        // Matches come in index order, the order entries were first added, absent ones skipped.
        for (std::size_t k = 0; k < s.files.size(); ++k) {
            const std::string& name = s.files[k].name;
            // A name no longer than the directory part cannot lie inside it; with no directory
            // part every nonempty name is a candidate.
            if (!s.files[k].present || name.size() <= directory.size() ||
                name.compare(0, directory.size(), directory) != 0) {
                continue;
            }
            const std::string_view rest = std::string_view(name).substr(directory.size());
            // Only direct children: a rest with another '/' lies deeper.
            if (rest.find('/') == std::string_view::npos && wildcard_match(name_pattern, rest))
                search->matches.push_back(k);
        }
    }
    // No match: no search is opened or counted, and last_error is left as it was.
    if (search->matches.empty()) {
        delete search;
        return nullptr;
    }
    ++s.stats.open_searches;
    // The first match is described at once, its name given without the directory part.
    describe(*search, search->matches[0], std::string_view(s.files[search->matches[0]].name).substr(name_start), first);
    search->next = 1;
    return search;
}

bool search_next(DirSearch* search, SearchEntry* entry) {
    count_call();
    // After the last match it keeps returning false.
    if (search->next >= search->matches.size()) return false;
    const std::size_t index = search->matches[search->next++];
    const std::string& name = state().files[index].name;
    // The bare name after the entry's last '/'.
    const std::size_t cut = name.rfind('/');
    describe(*search, index, std::string_view(name).substr(cut == std::string::npos ? 0 : cut + 1), entry);
    return true;
}

void search_close(DirSearch* search) {
    count_call();
    // Null is accepted and does nothing, not even change the open count.
    if (search == nullptr) return;
    --state().stats.open_searches;
    delete search;
}

// ---- Files ----------------------------------------------------------------------------------

FileRef file_open_read(const char* name) {
    count_call();
    State& s = state();
    MemoryFile* file = present_file(name);
    // Fails for an absent name, a directory, a device or a name in open_fails, all with the same
    // error text.
    if (file == nullptr || file->kind != Kind::regular || s.faults.open_fails.count(name) != 0) {
        s.last_error = MEMORY_OPEN_ERROR;
        return INVALID_FILE;
    }
    // The entry's index, from its position in State::files.
    return open_handle(static_cast<std::size_t>(file - s.files.data()), false);
}

bool file_size(FileRef file, std::int64_t* size) {
    count_call();
    State& s = state();
    const OpenFile* handle = handle_of(file, "file_size");
    if (handle == nullptr) return false;
    const MemoryFile& memory_file = s.files[handle->file];
    // size_fails makes this fail for any handle on that name. The size reported counts the hole
    // and the trailing zeros.
    if (s.faults.size_fails.count(memory_file.name) != 0) {
        s.last_error = MEMORY_OPEN_ERROR;
        return false;
    }
    *size = static_cast<std::int64_t>(memory_file.image.size());
    return true;
}

const std::uint8_t* file_map(FileRef file, std::int64_t offset, std::size_t size) {
    count_call();
    State& s = state();
    const OpenFile* handle = handle_of(file, "file_map");
    // With faults.views off every map fails quietly, as on a platform without views; the caller
    // must then read.
    if (handle == nullptr || !s.faults.views) return nullptr;
    // Only one view may be open at a time.
    if (handle->output || offset < 0 || size == 0 || s.view_open) {
        misuse("file_map of an output, at a negative offset, of nothing, or with a view open");
        return nullptr;
    }
    MemoryFile& memory_file = s.files[handle->file];
    // A view counts as a read, so a planned change can replace the file just before it is mapped.
    before_read(memory_file);
    // The terminal's length at each read lets a test check what was printed before the tool read.
    s.stats.terminal_at_reads.push_back(s.terminal.size());
    const auto from = static_cast<std::uint64_t>(offset);
    // E.g. a 100-byte file failing from 60, mapped at 50 for 40 bytes: 10 bytes are copied, the
    // other 30 are zeros and the view is marked failed. Past the end the view is zeros too,
    // without failing.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, readable_from(memory_file, from)));
    s.view.assign(size, 0);
    copy_out(memory_file.image, from, s.view.data(), count);
    // Bytes where reads fail read as zeros, and the view says so when asked.
    s.view_failed = failing_from(memory_file) < from + size;
    s.view_open = true;
    s.view_from = from;
    s.view_behind = 0;
    // Holds the handle's index, not the entry's, so calls compare FileRef values with it.
    s.view_file = static_cast<std::size_t>(file.value);
    ++s.stats.open_views;
    ++s.stats.views_made;
    return s.view.data();
}

void file_unmap(const std::uint8_t* bytes, std::size_t size) {
    count_call();
    State& s = state();
    // Pointer and size must be exactly those file_map returned.
    if (!s.view_open || bytes != s.view.data() || size != s.view.size()) {
        misuse("file_unmap of something that is not the open view");
        return;
    }
    s.view_open = false;
    // The vector keeps its storage until the next file_map, so a stale pointer still reaches
    // memory, now holding the filler.
    --s.stats.open_views;
    // Whatever is read through a released view is seen as garbage, not as the file's bytes.
    std::fill(s.view.begin(), s.view.end(), std::uint8_t{0xA5});
}

bool file_view_failed(FileRef file) {
    count_call();
    State& s = state();
    // Only the handle the view was made from may ask.
    if (!s.view_open || static_cast<std::size_t>(file.value) != s.view_file) {
        misuse("file_view_failed of a file without its view open");
        return false;
    }
    // Sets the error text only when the view failed, so the caller can report it as a read error.
    if (s.view_failed) s.last_error = MEMORY_READ_ERROR;
    return s.view_failed;
}

std::size_t file_view_span() {
    count_call();
    const std::size_t span = state().faults.view_span;
    // A span of 0 means no limit.
    return span == 0 ? SIZE_MAX : span;
}

void file_view_behind(const std::uint8_t* bytes, std::size_t size, std::size_t done) {
    count_call();
    State& s = state();
    // done is an offset in the view; the view must be the open one and done must lie within it.
    if (!s.view_open || bytes != s.view.data() || size != s.view.size() || done > size) {
        misuse("file_view_behind of something that is not the open view, or beyond it");
        return;
    }
    // Marks only move forward: 30 then 70 fills bytes 30 to 69, each byte once.
    if (done < s.view_behind) {
        misuse("file_view_behind moving back");
        return;
    }
    // The caller promised not to touch these bytes again: whatever it takes from them is
    // garbage, not the file's bytes.
    std::fill(s.view.begin() + static_cast<std::ptrdiff_t>(s.view_behind),
              s.view.begin() + static_cast<std::ptrdiff_t>(done), std::uint8_t{0xA5});
    s.view_behind = done;
}

namespace {

// Where the run of zero bytes of image that holds offset starts and ends; an empty run at offset
// when the byte there is not zero.
std::pair<std::uint64_t, std::uint64_t> zero_run_at(const FileImage& image, std::uint64_t offset) {
    const std::uint64_t size = image.size();
    // Offsets follow copy_out: stored bytes with the hole inside them up to tail_start, then
    // counted zeros up to size.
    const std::uint64_t tail_start = image.bytes.size() + image.hole_length;
    const std::uint64_t hole_end = image.hole_at + image.hole_length;
    const auto in_hole = [&](std::uint64_t at) {
        return image.hole_length != 0 && at >= image.hole_at && at < hole_end;
    };
    std::uint64_t end = offset;
    // Walks forward a byte at a time over stored zeros, jumping across the hole and across the
    // counted zeros.
    while (end < size && image_byte(image, end) == 0) {
        // The counted zeros at the end, and the hole, need no walk.
        if (end >= tail_start) {
            end = size;
            break;
        }
        end = in_hole(end) ? hole_end : end + 1;
    }
    // A nonzero byte at offset gives an empty run.
    if (end == offset) return {offset, offset};
    // Only zeros lie from tail_start on, so the walk back starts there: stored {7, 0, 0} with 4
    // counted zeros and offset 5 give the run from 1 to 7.
    std::uint64_t start = std::min<std::uint64_t>(offset, tail_start);
    while (start > 0 && image_byte(image, start - 1) == 0) start = in_hole(start - 1) ? image.hole_at : start - 1;
    return {start, end};
}

}  // namespace

DataStretch file_find_data(FileRef file, std::int64_t offset) {
    count_call();
    State& s = state();
    const OpenFile* handle = handle_of(file, "file_find_data");
    // An invalid handle gets the whole rest as data, which a caller can still read.
    if (handle == nullptr) return {offset, INT64_MAX};
    if (handle->output || offset < 0) {
        misuse("file_find_data on an output or at a negative offset");
        return {offset, INT64_MAX};
    }
    ++s.stats.data_lookups;
    // hole_min 0 reports no holes, so everything from offset on is data; otherwise only zero runs
    // at least hole_min long are holes, and shorter ones are data.
    const std::uint64_t least = s.faults.hole_min;
    if (least == 0) return {offset, INT64_MAX};
    const FileImage& image = s.files[handle->file].image;
    const std::uint64_t size = image.size();
    auto from = static_cast<std::uint64_t>(offset);
    // Past a hole that holds offset.
    const auto [first_start, first_end] = zero_run_at(image, from);
    // An offset inside a hole moves to its end.
    if (first_end - first_start >= least) from = first_end;
    // Only a hole, or nothing, remains: no data.
    if (from >= size) return {INT64_MAX, INT64_MAX};
    // Up to the next hole, or the end.
    std::uint64_t at = from;
    // E.g. stored {1, 2, 0, 0, 0, 3} with hole_min 3: from 0 the stretch is 0 to 2; from 3 the
    // offset lies in the run 2 to 5, so the stretch is 5 to 6.
    while (at < size) {
        if (image_byte(image, at) != 0) {
            ++at;
            continue;
        }
        const auto [start, end] = zero_run_at(image, at);
        // A long run ends the stretch where it starts; a short one is stepped over as data.
        if (end - start >= least) break;
        at = end;
    }
    return {static_cast<std::int64_t>(from), static_cast<std::int64_t>(at)};
}

std::size_t file_read_at(FileRef file, std::int64_t offset, void* buffer, std::size_t size) {
    count_call();
    State& s = state();
    const OpenFile* handle = handle_of(file, "file_read_at");
    if (handle == nullptr) return 0;
    if (handle->output || offset < 0) {
        misuse("file_read_at on an output or at a negative offset");
        return 0;
    }
    // As Linux does, a read that would reach past the largest offset there is fails.
    if (size > static_cast<std::uint64_t>(INT64_MAX - offset)) {
        // E.g. offset INT64_MAX - 10 with size 11 reaches past INT64_MAX; the text is the C
        // library's for EINVAL.
        s.last_error = "Invalid argument";
        return READ_FAILED;
    }
    MemoryFile& memory_file = s.files[handle->file];
    before_read(memory_file);
    // Counts the bytes asked for, not those delivered.
    s.stats.bytes_read += size;
    s.stats.terminal_at_reads.push_back(s.terminal.size());
    const auto from = static_cast<std::uint64_t>(offset);
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, readable_from(memory_file, from)));
    // A read that reaches where reads fail fails whole, as a failing device's does.
    if (count < size && from + count < memory_file.image.size() && failing_from(memory_file) != UINT64_MAX) {
        s.last_error = MEMORY_READ_ERROR;
        return READ_FAILED;
    }
    // Only the delivered bytes are written; the rest of the buffer is left as it was.
    copy_out(memory_file.image, from, static_cast<std::uint8_t*>(buffer), count);
    return count;
}

// The flag argument is ignored here.
FileRef output_create(const char* name, bool) {
    count_call();
    State& s = state();
    // Only one output may be written at a time; the call goes on regardless.
    if (s.output.exists) misuse("output_create with an output being written");
    s.stats.terminal_at_creates.push_back(s.terminal.size());
    // Failures planned for the first create start now, once: the list is emptied below.
    for (const auto& [failing_name, failing] : s.faults.reads_fail_from_first_create) {
        s.faults.reads_fail_from[failing_name] = failing;
        const MemoryFile* viewed = s.view_open ? &s.files[s.handles[s.view_file].file] : nullptr;
        // An open view reaching the failing offset loses what lies past it, except bytes already
        // given back: a view from 1000 of 500 bytes, failing at 1200, with 100 given back, is
        // zeroed from its byte 200.
        if (viewed != nullptr && viewed->name == failing_name && failing < s.view_from + s.view.size()) {
            const std::uint64_t zeros_from =
                std::max<std::uint64_t>(std::max(failing, s.view_from) - s.view_from, s.view_behind);
            std::fill(s.view.begin() + static_cast<std::ptrdiff_t>(zeros_from), s.view.end(), std::uint8_t{0});
            s.view_failed = true;
        }
    }
    s.faults.reads_fail_from_first_create.clear();
    // Checked after the planned failures apply, so those start even when this create fails.
    if (s.faults.create_fails.count(name) != 0) {
        s.last_error = MEMORY_CREATE_ERROR;
        return INVALID_FILE;
    }
    OutputState output;
    output.exists = true;
    // A temporary entry is present, found by searches and lookups by name; its number comes from
    // stats.temporaries, so the first is 1.
    if (s.faults.named_temporaries) {
        output.temporary = memory_temporary_name(++s.stats.temporaries);
        // Should the name be taken, add_entry reuses that entry.
        if (present_file(output.temporary) != nullptr) misuse("a temporary name that is taken");
        output.file = add_entry(output.temporary, Kind::regular);
    } else {
        // No name, not present, and absent from by_name: nothing can find it until output_name.
        s.files.push_back(MemoryFile{{}, Kind::regular, {}, false, 0, {}});
        output.file = s.files.size() - 1;
    }
    // Faults keyed by the final name apply to the output from now on.
    s.files[output.file].output_for = name;
    const FileRef file = open_handle(output.file, true);
    output.handle = static_cast<std::size_t>(file.value);
    s.output = output;
    return file;
}

namespace {

// The output being written, checked to be the one `call` expects: closed (or not) as it says.
OutputState* output_being_written(const char* call, bool closed) {
    State& s = state();
    // Misuse when no output exists, or when it is open where it should be closed or closed where
    // it should be open.
    if (!s.output.exists || s.output.closed != closed) {
        misuse(std::string(call) + (s.output.exists ? " of an output closed or open when it should not be"
                                                    : " with no output being written"));
        return nullptr;
    }
    return &s.output;
}

// Closes the handle of the output being written, as file_close does, and says whether closing
// reported an error.
bool close_output_handle(OutputState& output) {
    State& s = state();
    s.handles[output.handle].open = false;
    --s.stats.open_outputs;
    output.closed = true;
    // The handle is closed whether or not the fault then reports an error.
    return s.faults.close_fails.count(fault_name(s.files[output.file])) == 0;
}

}  // namespace

bool output_close(FileRef file) {
    count_call();
    State& s = state();
    OutputState* output = output_being_written("output_close", false);
    if (output == nullptr) return false;
    // A different FileRef is only noted; the tracked output is closed all the same.
    if (static_cast<std::size_t>(file.value) != output->handle) misuse("output_close of another file");
    if (s.view_open && s.view_file == output->handle) misuse("output_close with a view open");
    if (!close_output_handle(*output)) {
        s.last_error = MEMORY_CLOSE_ERROR;
        return false;
    }
    return true;
}

NameResult output_name(const char* name, bool replace) {
    count_call();
    State& s = state();
    OutputState* output = output_being_written("output_name", true);
    if (output == nullptr) return NameResult::failed;
    // Naming under another name is noted but carried out.
    if (s.files[output->file].output_for != name) misuse(std::string("output_name of ") + name + ", not its own name");
    const auto meanwhile = s.faults.taken_meanwhile.find(name);
    // A file appearing under the name just before naming happens once: the planned entry is erased
    // after use.
    if (meanwhile != s.faults.taken_meanwhile.end()) {
        memory_put_file(name, meanwhile->second);
        s.faults.taken_meanwhile.erase(meanwhile);
    }
    // A directory may appear the same way, once.
    if (s.faults.directory_meanwhile.erase(name) != 0) memory_put_directory(name);
    // Without replace an existing name is left alone; the output stays closed and unnamed, for
    // output_discard or another output_name.
    if (!replace && present_file(name) != nullptr) return NameResult::taken;
    const MemoryFile* standing = present_file(name);
    // A directory blocks the name even with replace.
    if (standing != nullptr && standing->kind == Kind::directory) {
        s.last_error = MEMORY_DIRECTORY_ERROR;
        return NameResult::failed;
    }
    if (s.faults.replace_fails.count(name) != 0) {
        s.last_error = MEMORY_REPLACE_ERROR;
        return NameResult::failed;
    }
    MemoryFile& file = s.files[output->file];
    // The temporary name goes; the entry keeps its index, so the output keeps the identity it had
    // under that name.
    if (!output->temporary.empty()) s.by_name.erase(output->temporary);
    // The replaced file's entry stays but is absent; handles open on it still read its old bytes.
    memory_remove(name);
    file.name = name;
    file.present = true;
    file.output_for.clear();
    s.by_name[name] = output->file;
    s.outputs.push_back(name);
    // Clears the output so another can be created.
    s.output = OutputState{};
    return NameResult::named;
}

void output_discard(FileRef file) {
    count_call();
    State& s = state();
    if (!s.output.exists) {
        misuse("output_discard with no output being written");
        return;
    }
    const bool open = !s.output.closed;
    // A FileRef must be given while the output is open, and INVALID_FILE once it is closed.
    if (open != (file.value != INVALID_FILE.value))
        misuse("output_discard given a file when closed, or none when open");
    // A close fault is ignored here: the output is dropped anyway.
    if (open) static_cast<void>(close_output_handle(s.output));
    // The entry stays in State::files, absent; an unnamed output was absent already.
    if (!s.output.temporary.empty()) memory_remove(s.output.temporary);
    s.output = OutputState{};
}

bool file_set_length(FileRef file, std::int64_t size) {
    count_call();
    State& s = state();
    OpenFile* handle = handle_of(file, "file_set_length");
    if (handle == nullptr) return false;
    if (!handle->output || size < 0) {
        misuse("file_set_length on an input or to a negative length");
        return false;
    }
    MemoryFile& memory_file = s.files[handle->file];
    const auto wanted = static_cast<std::uint64_t>(size);
    // set_length_fails fails every call, whatever the file.
    if (s.faults.set_length_fails) {
        s.last_error = MEMORY_SET_LENGTH_ERROR;
        return false;
    }
    const auto limit = s.faults.write_limits.find(fault_name(memory_file));
    // Growing past the write limit fails, e.g. limit 100 and length 101; a length at or under the
    // limit passes.
    if (limit != s.faults.write_limits.end() && wanted > limit->second) {
        s.last_error = MEMORY_WRITE_ERROR;
        return false;
    }
    // The position is left as it was; growing adds counted zeros only.
    if (wanted < memory_file.image.size()) {
        image_truncate(memory_file.image, wanted);
    } else {
        image_append_zeros(memory_file.image, wanted - memory_file.image.size());
    }
    ++s.stats.lengths_set;
    return true;
}

bool file_write(FileRef file, const void* bytes, std::size_t size) {
    count_call();
    State& s = state();
    OpenFile* handle = handle_of(file, "file_write");
    if (handle == nullptr) return false;
    if (!handle->output) {
        misuse("file_write to an input");
        return false;
    }
    // A short write keeps what fit and advances the position, yet reports failure.
    if (write_at_position(*handle, static_cast<const std::uint8_t*>(bytes), size) < size) {
        s.last_error = MEMORY_WRITE_ERROR;
        return false;
    }
    return true;
}

std::int64_t file_transfer(FileRef input, std::int64_t offset, FileRef output, std::int64_t size) {
    count_call();
    State& s = state();
    const OpenFile* from = handle_of(input, "file_transfer (input)");
    OpenFile* to = handle_of(output, "file_transfer (output)");
    // No bytes moved, and the error text left as it was.
    if (from == nullptr || to == nullptr) return 0;
    if (from->output || !to->output || offset < 0 || size < 0) {
        misuse("file_transfer between the wrong files or with a negative offset or size");
        return 0;
    }
    // With TransferMode::none nothing is moved and no read counted, so the caller must copy the
    // bytes itself.
    if (s.faults.transfer == TransferMode::none) return 0;
    MemoryFile& source = s.files[from->file];
    before_read(source);
    // Stops at the file's end or where reads fail, returning fewer bytes rather than failing.
    std::uint64_t count =
        std::min(static_cast<std::uint64_t>(size), readable_from(source, static_cast<std::uint64_t>(offset)));
    // small moves at most 7 bytes a call, so callers must loop on short counts.
    if (s.faults.transfer == TransferMode::small) count = std::min<std::uint64_t>(count, 7);
    // Through a bounded buffer, so that a long transfer costs little memory.
    std::vector<std::uint8_t> step(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1 << 16)));
    std::uint64_t done = 0;
    while (done < count) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, step.size()));
        copy_out(source.image, static_cast<std::uint64_t>(offset) + done, step.data(), part);
        const std::size_t written = write_at_position(*to, step.data(), part);
        done += written;
        // Stops at the write limit; the result counts bytes written, not bytes read.
        if (written < part) break;
    }
    return static_cast<std::int64_t>(done);
}

bool file_close(FileRef file) {
    count_call();
    State& s = state();
    OpenFile* handle = handle_of(file, "file_close");
    if (handle == nullptr) return false;
    // Closing the output being written through file_close is noted, but the handle is closed.
    if (s.output.exists && !s.output.closed && static_cast<std::size_t>(file.value) == s.output.handle) {
        misuse("file_close of the output being written");
    }
    // Closing with the view open is noted too; the view stays open.
    if (s.view_open && s.view_file == static_cast<std::size_t>(file.value)) misuse("file_close with its view open");
    handle->open = false;
    if (handle->output) {
        --s.stats.open_outputs;
    } else {
        --s.stats.open_inputs;
    }
    // Close faults apply to outputs only, looked up by fault_name; the handle is closed either
    // way.
    if (handle->output && s.faults.close_fails.count(fault_name(s.files[handle->file])) != 0) {
        s.last_error = MEMORY_CLOSE_ERROR;
        return false;
    }
    return true;
}

NameState file_identity_of(const char* name, FileIdentity* identity) {
    count_call();
    State& s = state();
    // identity_fails is checked first, so a listed name is unknown even when absent.
    if (s.faults.identity_fails.count(name) != 0) {
        s.last_error = MEMORY_OPEN_ERROR;
        return NameState::unknown;
    }
    const MemoryFile* file = present_file(name);
    if (file == nullptr) {
        s.last_error = MEMORY_OPEN_ERROR;
        return NameState::absent;
    }
    identity->volume = 1;
    // Index plus one, the identity searches report.
    identity->index = static_cast<std::uint64_t>(file - s.files.data()) + 1;
    // A number above every index a file of the run can have, and another at each call.
    if (s.faults.renumbers) identity->index += ++s.renumbered << 32;
    // A device reports as a file.
    return file->kind == Kind::directory ? NameState::directory : NameState::file;
}

// Like the real platforms, the text handed out stays as it is until the next call here, even when
// later calls fail in other ways.
const char* last_error_text() {
    // One buffer for all callers: the text is copied in at each call, and the pointer stays valid
    // until the next call.
    static std::string text;
    text = state().last_error;
    return text.c_str();
}
