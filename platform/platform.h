#pragma once
// The thin operating-system layer. One implementation per platform (the folders linux/ and win32/,
// one file per room), chosen at link time; everything above it is portable. All sizes and offsets
// are 64-bit. One section per room, in the same order in both folders: the arguments
// (linux/arguments.cpp, win32/names.cpp), the terminal, the directory search, files and views
// (files.cpp), outputs (outputs.cpp).
#include <cstddef>
#include <cstdint>

// ---- Arguments ------------------------------------------------------------------------------

// Copies the arguments the process was started with, its own name left out, as names the rest of
// this layer takes: stores in `copies` a heap array of them (allocated zeroed, first) and in
// `count` how many; each is a heap string allocated at its length plus one, in order. The caller
// releases every string and then the array with mem_free. `argc` and `argv` are main's; Windows
// reads its system's UTF-16 command line instead, since `argv` there holds only what the ANSI code
// page can show. No arguments: null and 0, nothing allocated. Returns false when memory runs out,
// with nothing left allocated.
[[nodiscard]] bool arguments_copy(int argc, char** argv, char*** copies, std::int32_t* count);

// ---- Terminal -------------------------------------------------------------------------------

// Writes `size` bytes from `bytes` to the terminal device the process is attached to, opening it on
// first use. Without such a device the bytes are dropped silently. Never touches stdout or stderr.
void terminal_write(const char* bytes, std::size_t size);

// Hands as many of the `size` bytes at `bytes` to the terminal device as it can take without the
// caller waiting for it: a terminal whose reader is slow gets them later, while the caller goes on
// with its work. They reach it before anything terminal_write writes afterwards. Returns how many
// were taken, from the front. Without such a device every byte counts as taken (and is dropped,
// as by terminal_write).
[[nodiscard]] std::size_t terminal_offer(const char* bytes, std::size_t size);

// True when the process has a terminal device that what terminal_write and terminal_offer are
// given reaches (opening it on first use); false when they drop it all.
[[nodiscard]] bool terminal_attached();

// Milliseconds on a clock that only moves forward, from an unspecified start; for pacing what is
// written to the terminal.
[[nodiscard]] std::uint64_t clock_milliseconds();

// ---- Directory search -----------------------------------------------------------------------

// What makes two names the same file: device and inode, or volume serial and file index.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

// Attribute bits of a search entry. A plain file has none of them.
constexpr std::uint32_t ATTRIBUTE_DIRECTORY = 0x10;
// Anything that is neither a regular file nor a directory: devices, FIFOs, sockets, and entries
// that cannot be examined.
constexpr std::uint32_t ATTRIBUTE_DEVICE = 0x40;

struct SearchEntry {
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    // What makes the entry (what a link leads to) one file among others; known is false when it
    // cannot be had.
    FileIdentity identity;
    bool identity_known = false;
    // True when the entry lies in the current directory itself (the search's directory is the
    // current one), where outputs go; false when it does not or this cannot be told.
    bool in_current_directory = false;
    // False for a plain file that the search knows to be one without having looked it up: its
    // identity (unknown here) was not asked for, and is to be had by its name when needed. A
    // lookup per name costs a directory of many small files as much as reading them, or more.
    bool identity_asked = true;
    // False when the size (0 here) was not asked for either, where only the directory's kind of
    // each name was read. Only an entry whose identity was not asked for may lack its size.
    bool size_asked = true;
    // Bare entry name, zero-terminated, without any directory; owned by the search and valid
    // until the next search call.
    const char* name = nullptr;
};

// An open wildcard search; its contents are the platform's own.
struct DirSearch;

// True when `c` ends the directory part of a pattern on this platform.
[[nodiscard]] bool is_directory_separator(char c);

// Starts a search for the entries matching `pattern` ('*' and '?' in its last component only) and
// fills `first` with the first match. Returns the search, which the caller ends with
// search_close, or null when nothing matches or the search cannot be made.
[[nodiscard]] DirSearch* search_open(const char* pattern, SearchEntry* first);

// Fills `entry` with the next match of `search`. Returns false when there is none.
[[nodiscard]] bool search_next(DirSearch* search, SearchEntry* entry);

// Ends `search`, from search_open, and releases it; null is allowed and does nothing.
void search_close(DirSearch* search);

// ---- Files and views ------------------------------------------------------------------------

// An open file. INVALID_FILE marks none.
struct FileRef {
    std::intptr_t value;
};
constexpr FileRef INVALID_FILE{-1};

// Opens an existing regular file for reading in binary mode, others still allowed to read and
// write it. Returns INVALID_FILE when `name` cannot be opened or is not a regular file (a file
// replaced by a FIFO or device after it was listed is never read, so it can never block).
[[nodiscard]] FileRef file_open_read(const char* name);

// Stores the length of `file` in `size`: for the input opened last, its length when it was opened
// (which the platform may have kept from then rather than ask again). Returns false when it cannot
// be had.
[[nodiscard]] bool file_size(FileRef file, std::int64_t* size);

// What file_read_at returns when a read failed.
constexpr std::size_t READ_FAILED = SIZE_MAX;

// Reads up to `size` bytes at `offset` of `file` into `buffer`, retrying interrupted and partial
// reads. Returns the number of bytes read, which is less than `size` only at the end of the file,
// or READ_FAILED when a read failed with anything but the end of the file (a failing device, a
// share that dropped); the reason is then in last_error_text().
[[nodiscard]] std::size_t file_read_at(FileRef file, std::int64_t offset, void* buffer, std::size_t size);

// Makes `size` bytes (at least 1) of `file` from `offset` readable in place, without copying them
// into the process, where the platform and the file's file system suit. Returns a pointer to them,
// valid until file_unmap, or null when they cannot be had that way (the caller then reads them with
// file_read_at). Bytes that cannot be had when they are touched, by the process or by a file_write
// from the view (the file shrank, or its device failed), read as zeros: touching a view never ends
// the process. At most one view is open at a time.
[[nodiscard]] const std::uint8_t* file_map(FileRef file, std::int64_t offset, std::size_t size);

// True when bytes of the open view of `file` have read as zeros since it was made though the file
// still has them (its device failed, rather than the file shrinking): what was read from the view
// cannot be trusted. The reason is then in last_error_text().
[[nodiscard]] bool file_view_failed(FileRef file);

// Releases a view from file_map; `bytes` and `size` are exactly what was asked of and given by it.
void file_unmap(const std::uint8_t* bytes, std::size_t size);

// How many bytes one view should span at most on this platform: views this large cost no more
// to make than small ones, and still leave room in the address space.
[[nodiscard]] std::size_t file_view_span();

// Tells the platform that the first `done` bytes (at most `size`) of the open view (`bytes` and
// `size` as given by file_map) will not be touched again, so that the memory they take may be given
// back; the file keeps them. The whole view stays readable. Called as a scan moves forward.
void file_view_behind(const std::uint8_t* bytes, std::size_t size, std::size_t done);

// A stretch of a file that may hold bytes other than zero.
struct DataStretch {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Finds where `file` may hold data from `offset` (at least 0) on: the stretch [start, end) that
// comes first at or after `offset`. Every byte of [offset, start) reads as zero (it lies in a hole
// of the file, or beyond its end); start is INT64_MAX when no byte from `offset` on can be other
// than zero. A platform or file system that cannot tell reports everything from `offset` on as data
// ([offset, INT64_MAX)); small holes may be reported as data too.
[[nodiscard]] DataStretch file_find_data(FileRef file, std::int64_t offset);

// Sets the length of `file`, open for writing, to `size`, its position staying where it is. Bytes
// added read as zeros and take no room on disk where the file system can leave a hole. Returns
// false on failure; the reason is then in last_error_text().
[[nodiscard]] bool file_set_length(FileRef file, std::int64_t size);

// Writes `size` bytes from `bytes` at the position of `file`, retrying interrupted and partial
// writes. Returns false when not all of them could be written; the reason is then in
// last_error_text().
[[nodiscard]] bool file_write(FileRef file, const void* bytes, std::size_t size);

// Lets the kernel copy up to `size` bytes from `offset` of `input` to the position of `output`,
// where the platform can do so without passing them through the process. Returns the number of
// bytes copied; 0 means the kernel copied nothing (end of input, or no such way for these files)
// and the caller copies the rest itself.
[[nodiscard]] std::int64_t file_transfer(FileRef input, std::int64_t offset, FileRef output, std::int64_t size);

// Closes `file`. Returns false when closing reported an error (for an output, data may be lost);
// the reason is then in last_error_text().
bool file_close(FileRef file);

// A short text for the error of the most recent failed call of this layer (any room), owned by the
// platform.
[[nodiscard]] const char* last_error_text();

// ---- Outputs ---------------------------------------------------------------------------------

// Creates the file for the output that is to be called `name`, empty and open for writing, where
// no name shows it: an unnamed file in the current directory where the file system has them, the
// process may name them and the output is not `replacing` an entry that stands at `name`, or else
// a new file under a temporary name of its own (".kvane-" and a random part, ending in ".tmp",
// which no output name can be), which other runs can tell is in use for as long as the run may
// name or remove it. (An output that replaces a name needs a name of its own to be renamed over
// it: made at once, that costs less than an unnamed file given one later.) Until output_name or
// output_discard it is the output being written; there is at most one. The first call of a run
// first removes the temporary files of that form in the current directory that no running process
// uses (those of killed runs). Should the process be interrupted meanwhile (an interrupt, quit or
// termination signal, or the terminal hung up), the platform removes the temporary name (an
// unnamed file goes with the process) and the process then ends by that signal. Returns
// INVALID_FILE when no such file can be made; the reason is then in last_error_text().
[[nodiscard]] FileRef output_create(const char* name, bool replacing);

// Closes the output being written, `file`, once all of it has been written; it stays the output
// being written, unnamed. Returns false when closing reported an error (its bytes may not all be
// stored); the reason is then in last_error_text().
[[nodiscard]] bool output_close(FileRef file);

// What output_name did.
enum class NameResult {
    named,  // the closed output carries the name; it is no longer the output being written
    taken,  // not replacing: the name is taken; the output is still the output being written
    failed,  // it could not be given the name, which is untouched; the reason is in last_error_text()
};

// Gives the closed output being written the name `name`, in one step. When `replace` is false,
// only while no entry has that name: one made meanwhile (by another run, say) is never replaced.
// When `replace` is true, whatever entry stands at `name` is replaced: a link itself, never what it
// leads to, and a file keeps its data under its other names.
[[nodiscard]] NameResult output_name(const char* name, bool replace);

// Ends the output being written without naming it: closes `file` unless output_close did (pass
// INVALID_FILE then) and removes what of it has a name, its temporary name. Never touches an
// output name, and leaves last_error_text() as it was.
void output_discard(FileRef file);

// What stands at a name, as file_identity_of finds it.
enum class NameState {
    absent,  // nothing
    file,  // a file that is not a directory, or a link (whatever it leads to, if anything); the
           // identity is that of what the link leads to, or unknown (0, 0) when it leads nowhere
    directory,  // a directory itself, not a link to one; its identity is known
    unknown,  // something that cannot be examined (a directory on the way may not be searched)
};

// Stores the identity of what `name` refers to, following links, and tells what stands there.
[[nodiscard]] NameState file_identity_of(const char* name, FileIdentity* identity);

// True when what file_identity_of found, `state` and `identity`, is a file that can be told by its
// identity: a directory, or a file other than a link that leads nowhere (identity (0, 0)).
[[nodiscard]] constexpr bool identity_is_had(NameState state, const FileIdentity& identity) {
    return state == NameState::directory || (state == NameState::file && (identity.volume != 0 || identity.index != 0));
}
