#pragma once
// The stream extractor: scans files for RIFF/WAVE streams and writes each into its own file.
#include <cstddef>
#include <cstdint>

#include "common/input_list.h"

// The logical window: the scan reports its progress, and takes at most one stream, per window.
constexpr std::int64_t WINDOW_SIZE = 100000;
// How many bytes of an input are read (or viewed in place), and kept, at a time.
constexpr std::size_t READ_BLOCK_SIZE = std::size_t{1} << 20;

// What a run of the extractor ends with.
constexpr int EXTRACT_OK = 0;
constexpr int EXTRACT_NO_MEMORY = -2;
constexpr int EXTRACT_FAILED = -3;

// Scans the files of `list` in order and writes every stream found into the next "%x.wav" of the
// current directory that is not one of the list's protected files (sorted), printing a progress
// line per window where it changes what the terminal shows. Each stream is written where no name
// shows it and takes its name only once it is whole: a free name as a new entry, a taken one
// replacing whatever stood there, which is never opened. An output that cannot be completely
// written is discarded, and a read that fails ends the scan of its input. `read_block` (at least
// 16; smaller values are raised to 16) sets how many bytes are read, or viewed in place where the
// platform can, at a time, and changes nothing else. Returns EXTRACT_OK; EXTRACT_FAILED when an
// output could not be created or completely written, or an input could not be read (each such
// failure is reported on the terminal and the run goes on); EXTRACT_NO_MEMORY when the run's
// buffers cannot be had (nothing is scanned or printed then). The list stays the caller's; the
// run may complete its protected files (protect_pending_identities).
[[nodiscard]] int extract_waves(InputList& list, std::size_t read_block = READ_BLOCK_SIZE);
