#pragma once
// Test control of the in-memory platform layer (memory_platform.cpp), which is linked in place of
// the real one. Files live in memory under their full names; the terminal is a string; inputs can
// be made to change, fail to read or fail to open at a chosen moment, and outputs to fail to be
// created, replaced, written, lengthened or closed. Everything is deterministic: nothing depends on time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// The contents of a file: bytes, then zeros more zero bytes. Zeros at the end are counted rather
// than stored, so that the fill of a stream declared gigabytes longer than its input costs no
// memory. Kept in one form only (bytes never ends in a zero byte), so == compares contents.
struct FileImage {
    std::vector<std::uint8_t> bytes;
    std::uint64_t zeros = 0;
    // A run of zeros within bytes, counted too: hole_length zero bytes stand before bytes[hole_at]
    // (inputs only, from memory_put_sparse_file).
    std::uint64_t hole_at = 0;
    std::uint64_t hole_length = 0;

    [[nodiscard]] std::uint64_t size() const { return bytes.size() + hole_length + zeros; }
    bool operator==(const FileImage&) const = default;
};

// Returns the image holding exactly the given bytes.
[[nodiscard]] FileImage image_of(std::vector<std::uint8_t> bytes);

// Appends size bytes to image, keeping its one form.
void image_append(FileImage& image, const std::uint8_t* data, std::size_t size);

// Appends count zero bytes to image.
void image_append_zeros(FileImage& image, std::uint64_t count);

// Cuts image down to its first size bytes (no effect when it is not longer).
void image_truncate(FileImage& image, std::uint64_t size);

// The byte at offset in image; 0 at and beyond its end.
[[nodiscard]] std::uint8_t image_byte(const FileImage& image, std::uint64_t offset);

// What file_transfer does.
enum class TransferMode {
    none,  // copies nothing, as on a platform without a kernel copy
    whole,  // copies all it is asked for, up to the input's end
    small,  // copies at most 7 bytes per call
};

// Before the before_read-th read of the file name (1 = its first; file_read_at and file_transfer
// with it as input both count, over the whole run), its contents become content. A content
// shorter than the file makes it shrink, a longer one makes it grow.
struct FileChange {
    std::string name;
    std::uint64_t before_read = 1;
    std::vector<std::uint8_t> content;
};

// The failures a test asks for, by file name.
// What a search leaves for later of a plain file, as real ones do: nothing; its identity (as on
// Windows, where the search tells the size but not the identity); or its identity and its size (as
// on Linux, where the directory tells only the kind of each name).
enum class SearchLeaves { nothing, identity, identity_and_size };

struct MemoryFaults {
    SearchLeaves search_leaves = SearchLeaves::nothing;
    TransferMode transfer = TransferMode::whole;
    // file_map gives views (which count as reads) instead of null: the bytes the file has at the
    // time of the call, zeros where it has none or where its reads fail.
    bool views = false;
    // What file_view_span answers (0: views as long as the files).
    std::size_t view_span = 0;
    // Holes: file_find_data reports every run of at least this many zero bytes in a file's
    // current contents, and its end, as a hole (0: everything is data, as on a platform that
    // cannot tell). Each call looks at the contents as they are then, so holes follow changes.
    std::uint64_t hole_min = 0;
    std::vector<FileChange> changes;
    // Reads that reach this offset of the file, when it has the byte there, fail whole, as on a
    // failing device; a view of it holds zeros from there and file_view_failed says so.
    std::map<std::string, std::uint64_t> reads_fail_from;
    // The same, but only from the first output_create on: the device fails after the search that
    // found a stream and before its copy. An open view of the file then reads as zeros from there
    // too, and file_view_failed says so.
    std::map<std::string, std::uint64_t> reads_fail_from_first_create;
    std::set<std::string> open_fails;  // file_open_read fails
    std::set<std::string> size_fails;  // file_size fails
    std::set<std::string> create_fails;  // output_create for the name fails
    // The file system has no unnamed files: outputs are written under temporary names.
    bool named_temporaries = false;
    std::set<std::string> replace_fails;  // output_name onto the name fails
    // Just before an output is given the name, another run makes an entry of that name with
    // these contents (once).
    std::map<std::string, std::vector<std::uint8_t>> taken_meanwhile;
    bool set_length_fails = false;  // file_set_length fails: zeros must be written
    // file_identity_of cannot examine the name, and a search that matches it cannot tell its identity.
    std::set<std::string> identity_fails;
    // The file system numbers its files afresh whenever they are looked up (as FAT and exFAT do
    // once a file has left the cache): file_identity_of gives every file a new identity each call.
    bool renumbers = false;
    // Just before an output is given the name, a directory of that name is made (once).
    std::set<std::string> directory_meanwhile;
    std::set<std::string> close_fails;  // file_close reports an error
    // The file, or the output that is to take the name, takes this many bytes in all; a write
    // beyond stores what fits and fails (a full disk). close_fails go by that name too.
    std::map<std::string, std::uint64_t> write_limits;
    // terminal_offer takes at most this many bytes a call, as a terminal whose reader is slow
    // (0: it takes none); terminal_write always takes every byte.
    std::size_t terminal_takes = SIZE_MAX;
    // There is no terminal: terminal_attached() is false, and every byte for it is dropped.
    bool no_terminal = false;
    // More platform calls than this in one run abort the process as a run that never ends (0: no limit).
    std::uint64_t call_limit = 0;
};

// The texts last_error_text() gives after each kind of failure.
constexpr const char* MEMORY_OPEN_ERROR = "No such file or directory";
constexpr const char* MEMORY_CREATE_ERROR = "Permission denied";
constexpr const char* MEMORY_EXISTS_ERROR = "File exists";
constexpr const char* MEMORY_REPLACE_ERROR = "Device or resource busy";
constexpr const char* MEMORY_SET_LENGTH_ERROR = "Operation not supported";
constexpr const char* MEMORY_WRITE_ERROR = "No space left on device";
constexpr const char* MEMORY_CLOSE_ERROR = "Input/output error";
constexpr const char* MEMORY_READ_ERROR = "Input/output error";
constexpr const char* MEMORY_DIRECTORY_ERROR = "Is a directory";

// What the platform saw during the run, for checks that the code under test used it properly.
struct MemoryStats {
    std::uint64_t calls = 0;
    std::uint32_t open_inputs = 0;
    std::uint32_t open_outputs = 0;
    std::uint32_t most_open_inputs = 0;
    std::uint32_t most_open_outputs = 0;
    std::uint32_t open_searches = 0;
    std::uint32_t open_views = 0;
    std::uint64_t views_made = 0;  // successful file_map calls
    std::uint64_t lengths_set = 0;  // successful file_set_length calls
    std::uint64_t temporaries = 0;  // outputs made under temporary names
    std::uint64_t data_lookups = 0;  // file_find_data calls
    std::uint64_t bytes_read = 0;  // bytes asked of file_read_at
    std::uint64_t terminal_offers = 0;  // terminal_offer calls
    // How many bytes the terminal held at each read of an input (file_read_at, file_map) and at
    // each output_create, in order: what the user saw at those moments.
    std::vector<std::size_t> terminal_at_reads;
    std::vector<std::size_t> terminal_at_creates;
    // Misuse of the layer: a call on a closed or unknown file, a write to an input, and the like.
    std::vector<std::string> misuse;
};

// Forgets every file, open file, search, fault, statistic and terminal byte.
void memory_reset();

// Adds the regular file name with the given contents, or replaces the contents of that name.
void memory_put_file(const std::string& name, std::vector<std::uint8_t> bytes);

// Adds the regular file name holding head, then hole_length zero bytes, then tail (which must end
// in a byte other than zero): a file far larger than memory, whose hole file_find_data reports
// when faults ask for holes.
void memory_put_sparse_file(const std::string& name, const std::vector<std::uint8_t>& head, std::uint64_t hole_length,
                            const std::vector<std::uint8_t>& tail);

// Adds a directory, or a device (an entry that is neither a file nor a directory), named name.
void memory_put_directory(const std::string& name);
void memory_put_device(const std::string& name);

// Removes the entry name; open files of it keep their contents until closed.
void memory_remove(const std::string& name);

// The contents of the regular file name, or null when there is none. Valid until the next change.
[[nodiscard]] const FileImage* memory_file(const std::string& name);

// Every byte written to the terminal since the last reset.
[[nodiscard]] const std::string& memory_terminal();

// The names complete outputs were given, in order; a name given and then removed stays listed.
[[nodiscard]] const std::vector<std::string>& memory_outputs();

// The k-th (from 1) temporary name that output_create gives an output in a run.
[[nodiscard]] std::string memory_temporary_name(std::uint64_t k);

// The faults in force; change them before the run.
[[nodiscard]] MemoryFaults& memory_faults();

[[nodiscard]] const MemoryStats& memory_stats();
