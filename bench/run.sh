#!/usr/bin/env bash
# Benchmarks kvane on generated, page-cached inputs against its floors (kvane_floor: the memory
# floor, every byte of a view of the input loaded once; the floor of any extractor, the streams
# written from the generator's manifest without a search; the whole-output floor, the same
# streams each written into an unnamed file that is named once it is whole, as kvane must write
# them, and every byte between them loaded once; the safe-replace floor, the same streams each
# written into a new file renamed over its taken name; the small-files floor, each of many small
# files read whole and its bytes loaded, its streams written as whole outputs), against `cat FILE >
# /dev/null` and `cp FILE copy`, and against two file carvers (foremost and scalpel, each with a
# WAV-only configuration); checks every answer against the generator's manifest, and prints the
# processor, the signature search kvane takes on it, the ratios of medians, the peak memory and
# each target with its measured figure, met or MISSED.
#
#   bash bench/run.sh              full run: 1 GiB inputs, the random one also from disk, a 256 GiB
#                                  sparse file, the search alone
#   bash bench/run.sh --small      smoke run on a few MiB (CI): same steps, same checks
#
# Options:
#   --size SIZE    size of the random, wavs and adversarial inputs (default 1G; K, M, G suffixes)
#   --small        --size 4M, a 5 GiB sparse file, 500 small files, fewer runs, a short search
#                  benchmark
#   --scaling      also time kvane and cat/cp at 256M, 1G and 4G to show linear growth
#   --runs N       timed runs of kvane and its reference per input (default 15; small: 6), the
#                  commands taking turns run by run
#   --only LIST    run only these parts, comma-separated: random, wavs, rerun, adversarial,
#                  smallfiles, cold, terminal, sparse, search (default: all)
#   --strict       exit with status 2 when a speed or memory target is missed
#   --keep         keep the scratch directory
#   --build DIR    build directory (default: build-bench in the source tree)
#   --kvane FILE   time this kvane binary instead of the one built (say, an older one to compare)
# The scratch directory is made under $TMPDIR (or the system default) and removed at the end.
# Exit status: 0; 1 when kvane gave a wrong answer (or a step failed); 2 with --strict and a
# missed target.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=1G
small=0
scaling=0
runs=""
strict=0
keep=0
build_dir="$source_dir/build-bench"
kvane_given=""
only="random,wavs,rerun,adversarial,smallfiles,cold,terminal,sparse,search"

while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --small) small=1; size=4M; shift ;;
    --scaling) scaling=1; shift ;;
    --runs) runs=$2; shift 2 ;;
    --strict) strict=1; shift ;;
    --keep) keep=1; shift ;;
    --build) build_dir=$2; shift 2 ;;
    --kvane) kvane_given=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 1 ;;
  esac
done
# The sparse file reaches past 4 GiB either way; the smoke run keeps it shorter.
sparse_size=256G
[ "$small" = 1 ] && sparse_size=5G
# The many-small-files row: as many files of 4 to 64 KiB as a game's unpacked data has.
small_files=20000
[ "$small" = 1 ] && small_files=500
if [ -z "$runs" ]; then
  if [ "$small" = 1 ]; then runs=6; else runs=15; fi
fi
baseline_runs=5
if [ "$small" = 1 ]; then baseline_runs=3; fi

say() { printf '\n== %s\n' "$*"; }
fail() { echo "run.sh: FAIL: $*" >&2; exit 1; }

# ---- Tools ------------------------------------------------------------------------------------

# Installs the Debian packages whose commands are missing, through the CI scripts' installer
# (.ci/lib.sh: as root, or through sudo without a password, waiting for the package manager's
# lock); without either, says what is missing and stops. The installer runs in a subshell, so
# that its own step and failure helpers stay out of this script.
ensure_packages() {
  local missing=()
  command -v hyperfine >/dev/null || missing+=(hyperfine)
  command -v jq >/dev/null || missing+=(jq)
  command -v foremost >/dev/null || missing+=(foremost)
  command -v scalpel >/dev/null || missing+=(scalpel)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v script >/dev/null || missing+=(bsdutils)
  command -v setsid >/dev/null || missing+=(util-linux)
  command -v sha256sum >/dev/null || missing+=(coreutils)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v c++ >/dev/null || missing+=(g++)
  command -v ninja >/dev/null || missing+=(ninja-build)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  [ ${#missing[@]} -eq 0 ] && return 0
  ( . "$source_dir/.ci/lib.sh" && install_missing "${missing[@]}" ) || fail "could not install ${missing[*]}"
}

ensure_packages

# ---- Build ------------------------------------------------------------------------------------

say "building kvane (Release) in $build_dir"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DKVANE_BUILD_TESTS=OFF -DKVANE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build_dir" -j2 --target kvane kvane_corpus kvane_floor signature_bench >/dev/null
kvane=${kvane_given:-$build_dir/kvane}
corpus=$build_dir/bench/kvane_corpus
floor=$build_dir/bench/kvane_floor
signature_bench=$build_dir/bench/signature_bench

# ---- Scratch space ----------------------------------------------------------------------------

work=$(mktemp -d -t kvane-bench.XXXXXX)
cleanup() {
  if [ "$keep" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir "$work/conf" "$work/out" "$work/results"

# WAV-only configurations: the carvers look for exactly the signature kvane looks for, and carve
# at most 250000 bytes (the generated WAVs are at most 204800 bytes).
printf 'wav\ty\t250000\tRIFF????WAVEfmt\\s\n' > "$work/conf/foremost.conf"
printf 'wav\ty\t250000\tRIFF????WAVEfmt\\s\n' > "$work/conf/scalpel.conf"

# ---- Helpers ----------------------------------------------------------------------------------

# The command line that runs kvane on $1 with the current directory $2, without a terminal.
kvane_command() { printf 'cd %q && setsid -w %q %q' "$2" "$kvane" "$1"; }

# Empties the output directory $1 and flushes dirty pages, so that every timed run starts alike.
prepare_command() { printf 'rm -rf %q && mkdir -p %q && sync' "$1" "$1"; }

# Runs the command $2... in directory $1 under /usr/bin/time -v, its output discarded; prints
# the command's own peak RSS in KiB (no shell in between: time would report the larger of the
# two). setsid, not being a process group leader here, becomes the command it runs.
peak_rss() {
  local log=$work/results/time.log dir=$1
  shift
  (cd "$dir" && /usr/bin/time -v -o "$log" "$@" >/dev/null 2>&1) || true
  awk -F': *' '/Maximum resident set size/ {print $2}' "$log"
}

# Checks kvane's outputs in directory $2 against manifest $1: exactly the listed files, each with
# the listed SHA-256. Prints "ok N/N" or fails the run.
check_kvane() {
  local manifest=$1 dir=$2 expected got
  expected=$(grep -vc '^#' "$manifest" || true)
  got=$(find "$dir" -maxdepth 1 -type f | wc -l)
  [ "$got" = "$expected" ] || fail "kvane wrote $got files into $dir, the manifest lists $expected"
  if [ "$expected" -gt 0 ]; then
    (cd "$dir" && awk '!/^#/ {print $4 "  " $1}' "$manifest" | sha256sum -c --quiet --strict >/dev/null 2>&1) ||
      fail "kvane's outputs in $dir differ from $manifest"
  fi
  echo "ok $got/$expected"
}

# For a carver's output directory $2: how many .wav files it carved and how many of them are,
# byte for byte, a stream of manifest $1.
check_carver() {
  local manifest=$1 dir=$2 carved exact
  carved=$(find "$dir" -type f -name '*.wav' | wc -l)
  exact=0
  if [ "$carved" -gt 0 ]; then
    exact=$(find "$dir" -type f -name '*.wav' -print0 | xargs -0 sha256sum | awk '{print $1}' | sort |
      comm -12 - <(awk '!/^#/ {print $4}' "$manifest" | sort) | wc -l)
  fi
  echo "$carved carved, $exact exact of $(grep -vc '^#' "$manifest" || true)"
}

# measure OUT RUNS [hyperfine's -n/--prepare/command arguments...]: times each command RUNS
# times, in turns of one run of every command, so that the load of other users of the machine,
# which changes from one second to the next (on a shared guest, the speed of its processor and
# memory too), falls on every command alike; in turns of several runs, a slow spell fell on one
# command's runs alone. Writes a line "name<TAB>median seconds" per command to OUT.
measure() {
  local out=$1 turns=$2
  shift 2
  local k json files=()
  for ((k = 1; k <= turns; k++)); do
    json=$work/results/turn-$k.json
    local warmup=0
    [ "$k" = 1 ] && warmup=1
    # One run a call makes hyperfine warn of statistics it cannot judge; its errors are shown.
    hyperfine --style none --warmup "$warmup" --runs 1 --export-json "$json" "$@" >/dev/null \
      2>"$work/results/hyperfine.log" || { cat "$work/results/hyperfine.log" >&2; fail "hyperfine failed"; }
    files+=("$json")
  done
  jq -r -s '[.[].results[]] | group_by(.command) | .[]
    | [.[0].command, ([.[].times[]] | sort | if length % 2 == 1 then .[(length - 1) / 2]
       else (.[length / 2 - 1] + .[length / 2]) / 2 end)] | @tsv' "${files[@]}" > "$out"
  rm -f "${files[@]}"
}

# Median seconds of the command named $2 in the output $1 of measure.
median_of() { awk -F'\t' -v name="$2" '$1 == name {print $2}' "$1"; }

# Drops the file $1 from the page cache (once its pages are written out: dirty ones stay), without
# needing privilege.
drop_from_cache() { dd if="$1" iflag=nocache count=0 status=none 2>/dev/null || true; }

# Writes the page cache full of the file $1, as reading it from disk does. A file just written by
# the generator sits in the cache in the small pieces it was written in, where a file read from
# disk comes in large ones; mapping small pieces costs a view several times as much, and no input
# that kvane meets in use was written a moment before. So the file is written out, dropped and
# read back.
warm() { sync "$1"; drop_from_cache "$1"; cat "$1" >/dev/null; cat "$1" >/dev/null; }

table=$work/results/table.txt
targets=$work/results/targets.txt
: > "$table"
: > "$targets"
row() { printf '%-22s %-12s %10s %9s %12s  %s\n' "$@" >> "$table"; }
row "input" "tool" "median s" "ratio" "peak RSS" "answer"

# Records a target check: name, measured value, limit (value <= limit passes). Times of a few
# MiB are mostly process start-up, so the smoke run reports its ratios without judging them.
target() {
  local verdict
  verdict=$(awk -v v="$2" -v l="$3" 'BEGIN {print (v != "" && v <= l) ? "met" : "MISSED"}')
  if [ "$small" = 1 ] && [[ "$1" != *RSS* ]]; then verdict="(not judged in a smoke run)"; fi
  printf '%-58s %8s  (target <= %s)  %s\n' "$1" "$2" "$3" "$verdict" >> "$targets"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

# reference_command_for memory|cat|cp|floor|whole|whole-only FILE OUT: the command line of a floor
# kvane is measured against: loading every byte of a view of FILE once (memory), reading FILE
# (cat), writing it once into OUT/cp (cp), or writing its streams, told where they are by the
# manifest, into OUT/floor (floor: open, write, close), or each written whole before it is named,
# as kvane writes them, into OUT/whole-only (whole-only), and with every byte between them loaded
# once as well, into OUT/whole (whole).
reference_command_for() {
  case $1 in
    memory) printf '%q --memory %q > /dev/null' "$floor" "$2" ;;
    cat) printf 'cat %q > /dev/null' "$2" ;;
    cp) printf 'cp %q %q' "$2" "$3/cp/copy" ;;
    floor) printf 'cd %q && %q %q %q' "$3/floor" "$floor" "$2" "$2.manifest" ;;
    whole) printf 'cd %q && %q --whole %q %q > /dev/null' "$3/whole" "$floor" "$2" "$2.manifest" ;;
    whole-only) printf 'cd %q && %q --whole-only %q %q' "$3/whole-only" "$floor" "$2" "$2.manifest" ;;
  esac
}

# The peak RSS of the floor $1 (as reference_command_for names it) on FILE $2 with manifest $3,
# run into OUT $4; the floors that write streams are checked against the manifest too.
reference_rss() {
  case $1 in
    memory) peak_rss "$4" "$floor" --memory "$2" ;;
    cat) peak_rss "$4" cat "$2" ;;
    cp) peak_rss "$4" cp "$2" "$4/cp/copy" ;;
    floor)
      peak_rss "$4/floor" "$floor" "$2" "$3"
      check_kvane "$3" "$4/floor" >/dev/null
      ;;
    whole | whole-only)
      peak_rss "$4/$1" "$floor" "--$1" "$2" "$3"
      check_kvane "$3" "$4/$1" >/dev/null
      ;;
  esac
}

# The limit of kvane / reference for the input kind $1.
limit_for() {
  case $1 in
    random) echo 1.05 ;;
    adversarial) echo 1.25 ;;
    wavs) echo 1.05 ;;
  esac
}

# ---- One input --------------------------------------------------------------------------------

# bench_input KIND REFERENCE [OTHER...]: generates the input, checks every tool's answer once
# (under /usr/bin/time for the peak RSS), then times kvane against REFERENCE (memory or whole), and
# the OTHER floors given (cat, cp, floor), in the same turns, and the carvers against the same
# reference. The target is on kvane / REFERENCE; each other floor's ratio is printed beside.
bench_input() {
  local kind=$1 reference=$2
  shift 2
  local others=("$@")
  local file=$work/$kind.bin manifest=$work/$kind.bin.manifest out=$work/out
  say "$kind input, $size"
  "$corpus" "$kind" "$file" "$size" >/dev/null
  warm "$file"

  local foremost_command scalpel_command
  foremost_command=$(printf 'foremost -Q -c %q -i %q -o %q' "$work/conf/foremost.conf" "$file" "$out/foremost")
  scalpel_command=$(printf 'scalpel -c %q -o %q %q' "$work/conf/scalpel.conf" "$out/scalpel" "$file")

  # Answers and peak memory, one run each.
  local rss_kvane rss_foremost rss_scalpel answer_kvane answer_foremost answer_scalpel
  local -A rss=()
  rm -rf "$out"/*
  mkdir -p "$out/kvane" "$out/cp" "$out/floor" "$out/whole" "$out/whole-only"
  rss_kvane=$(peak_rss "$out/kvane" setsid -w "$kvane" "$file")
  answer_kvane=$(check_kvane "$manifest" "$out/kvane")
  local name
  for name in "$reference" "${others[@]}"; do
    rss[$name]=$(reference_rss "$name" "$file" "$manifest" "$out")
  done
  rss_foremost=$(peak_rss "$out" foremost -Q -c "$work/conf/foremost.conf" -i "$file" -o "$out/foremost")
  answer_foremost=$(check_carver "$manifest" "$out/foremost")
  rss_scalpel=$(peak_rss "$out" scalpel -c "$work/conf/scalpel.conf" -o "$out/scalpel" "$file")
  answer_scalpel=$(check_carver "$manifest" "$out/scalpel")
  echo "kvane: $answer_kvane, peak RSS $(mib "$rss_kvane")"
  rm -rf "$out"/*

  # Times, as medians.
  local csv=$work/results/$kind.tsv csv_carvers=$work/results/$kind-carvers.tsv
  local measured=() timed=kvane
  for name in "$reference" "${others[@]}"; do
    measured+=(-n "$name" --prepare "$(prepare_command "$out/$name")" "$(reference_command_for "$name" "$file" "$out")")
    timed+=", $name"
  done
  echo "timing $timed: $runs runs each"
  measure "$csv" "$runs" "${measured[@]}" \
    -n kvane --prepare "$(prepare_command "$out/kvane")" "$(kvane_command "$file" "$out/kvane")"
  echo "timing foremost and scalpel: $baseline_runs runs each"
  measure "$csv_carvers" "$baseline_runs" \
    -n foremost --prepare "rm -rf $(printf %q "$out/foremost") && sync" "$foremost_command" \
    -n scalpel --prepare "rm -rf $(printf %q "$out/scalpel") && sync" "$scalpel_command"
  rm -rf "$out"/*

  local t_reference t_kvane t_foremost t_scalpel t_other
  t_reference=$(median_of "$csv" "$reference")
  t_kvane=$(median_of "$csv" kvane)
  [ "$kind" = random ] && t_kvane_random=$t_kvane
  t_foremost=$(median_of "$csv_carvers" foremost)
  t_scalpel=$(median_of "$csv_carvers" scalpel)
  local label="$kind $size"
  row "$label" "$reference" "$(printf %.3f "$t_reference")" "1.00" "$(mib "${rss[$reference]}")" ""
  for name in "${others[@]}"; do
    t_other=$(median_of "$csv" "$name")
    row "" "$name" "$(printf %.3f "$t_other")" "$(ratio "$t_other" "$t_reference")" "$(mib "${rss[$name]}")" \
      "kvane / $name: $(ratio "$t_kvane" "$t_other")"
  done
  row "" kvane "$(printf %.3f "$t_kvane")" "$(ratio "$t_kvane" "$t_reference")" "$(mib "$rss_kvane")" "$answer_kvane"
  row "" foremost "$(printf %.3f "$t_foremost")" "$(ratio "$t_foremost" "$t_reference")" "$(mib "$rss_foremost")" "$answer_foremost"
  row "" scalpel "$(printf %.3f "$t_scalpel")" "$(ratio "$t_scalpel" "$t_reference")" "$(mib "$rss_scalpel")" "$answer_scalpel"

  target "$kind: kvane / $reference (medians)" "$(ratio "$t_kvane" "$t_reference")" "$(limit_for "$kind")"
  target "$kind: kvane peak RSS, MiB" "$(awk -v k="$rss_kvane" 'BEGIN {printf "%.1f", k / 1024}')" 8
  # The random input stays for the terminal comparison and the wavs one for the rerun; the others
  # go now.
  [ "$kind" = random ] || [ "$kind" = wavs ] || rm -f "$file"
}

# report_against CSV FLOOR LABEL SHOWN RSS_FLOOR RSS_KVANE ANSWER TARGET LIMIT: the two rows of a
# part timed as kvane against one floor (FLOOR, as named in the output CSV of measure, shown as
# SHOWN), with their peak RSS in KiB and kvane's answer; and its targets: kvane / FLOOR <= LIMIT,
# named TARGET, and kvane's peak RSS.
report_against() {
  local t_floor t_kvane name=${8%%:*}
  t_floor=$(median_of "$1" "$2")
  t_kvane=$(median_of "$1" kvane)
  row "$3" "$4" "$(printf %.3f "$t_floor")" "1.00" "$(mib "$5")" ""
  row "" "kvane" "$(printf %.3f "$t_kvane")" "$(ratio "$t_kvane" "$t_floor")" "$(mib "$6")" "$7"
  target "$8 (medians)" "$(ratio "$t_kvane" "$t_floor")" "$9"
  target "$name: kvane peak RSS, MiB" "$(awk -v k="$6" 'BEGIN {printf "%.1f", k / 1024}')" 8
}

# ---- Into a directory full of earlier outputs ------------------------------------------------

# Times a second run of kvane on the wavs input into the directory its first run filled, where
# every name it writes is taken (and so replaced: a new file renamed over the name), against the
# safe-replace floor (kvane_floor --replace into a directory its first run filled alike).
bench_rerun() {
  local file=$work/wavs.bin manifest=$work/wavs.bin.manifest out=$work/out
  say "rerun: kvane into the directory of its earlier run (wavs input, $size)"
  [ -f "$file" ] || { "$corpus" wavs "$file" "$size" >/dev/null; warm "$file"; }
  local first_kvane first_floor
  first_kvane="$(prepare_command "$out/kvane") && $(kvane_command "$file" "$out/kvane") && sync"
  first_floor="$(prepare_command "$out/floor") && cd $(printf %q "$out/floor") && $(printf '%q %q %q' "$floor" "$file" "$manifest") && sync"
  # Answers: after the second run the directory holds exactly the streams, replaced whole.
  local rss_kvane rss_floor answer
  bash -c "$first_kvane"
  rss_kvane=$(peak_rss "$out/kvane" setsid -w "$kvane" "$file")
  answer=$(check_kvane "$manifest" "$out/kvane")
  bash -c "$first_floor"
  rss_floor=$(peak_rss "$out/floor" "$floor" --replace "$file" "$manifest")
  check_kvane "$manifest" "$out/floor" >/dev/null
  echo "kvane: $answer, peak RSS $(mib "$rss_kvane")"
  local csv=$work/results/rerun.tsv
  echo "timing kvane and the safe-replace floor, each into its earlier outputs: $runs runs each"
  measure "$csv" "$runs" \
    -n "replace floor" --prepare "$first_floor" \
    "cd $(printf %q "$out/floor") && $(printf '%q --replace %q %q' "$floor" "$file" "$manifest")" \
    -n kvane --prepare "$first_kvane" "$(kvane_command "$file" "$out/kvane")"
  check_kvane "$manifest" "$out/kvane" >/dev/null
  rm -rf "$out"/*
  report_against "$csv" "replace floor" "wavs $size, rerun" "replace" "$rss_floor" "$rss_kvane" "$answer" \
    "rerun: kvane / safe-replace floor" 1.05
}

# ---- Many small files -------------------------------------------------------------------------

# Times kvane on $small_files generated files of 4 to 64 KiB in one directory, named by one
# pattern that kvane expands itself (one in ten holds a WAV of about 1 KB), against the
# small-files floor: each file opened, read whole into one buffer, every byte loaded, closed, and
# its streams written as the whole-output floor writes them.
bench_small_files() {
  local dir=$work/small manifest=$work/small.manifest out=$work/out
  say "many small files: $small_files files of 4 to 64 KiB, one pattern"
  "$corpus" smallfiles "$dir" "$small_files" >/dev/null
  # Small files are read, not viewed: how their pages were cached does not matter here.
  sync
  cat "$dir"/* > /dev/null
  local pattern="$dir/*.dat"
  local floor_command kvane_files_command
  floor_command=$(printf 'cd %q && %q --small-files %q %q > /dev/null' "$out/floor" "$floor" "$dir" "$manifest")
  kvane_files_command=$(printf 'cd %q && setsid -w %q %q' "$out/kvane" "$kvane" "$pattern")
  rm -rf "$out"/*
  mkdir -p "$out/kvane" "$out/floor"
  local rss_kvane rss_floor answer
  rss_kvane=$(peak_rss "$out/kvane" setsid -w "$kvane" "$pattern")
  answer=$(check_kvane "$manifest" "$out/kvane")
  rss_floor=$(peak_rss "$out/floor" "$floor" --small-files "$dir" "$manifest")
  check_kvane "$manifest" "$out/floor" >/dev/null
  echo "kvane: $answer, peak RSS $(mib "$rss_kvane")"
  local csv=$work/results/smallfiles.tsv
  echo "timing kvane and the small-files floor: $runs runs each"
  measure "$csv" "$runs" \
    -n "files floor" --prepare "$(prepare_command "$out/floor")" "$floor_command" \
    -n kvane --prepare "$(prepare_command "$out/kvane")" "$kvane_files_command"
  rm -rf "$out"/* "$dir" "$manifest"
  report_against "$csv" "files floor" "$small_files small files" "files floor" "$rss_floor" "$rss_kvane" \
    "$answer" "small files: kvane / small-files floor" 1.10
}

# ---- Terminal attached or not -----------------------------------------------------------------

# Times kvane on the random input under a pseudo-terminal drained by a reader (script), once as
# its controlling terminal and once in a session of its own without one. Both go through the
# same wrapper: script, a shell, and setsid, which forks; only the terminal differs.
bench_terminal() {
  local file=$work/random.bin out=$work/out/kvane
  say "terminal attached or not (random input, $size)"
  mkdir -p "$out"
  local attach="setsid -w -c"
  # Taking the terminal over needs privilege; otherwise kvane simply keeps the pty it is
  # started on, which saves the attached run one fork (a fraction of a millisecond).
  if ! script -qfec "setsid -w -c true" /dev/null </dev/null >/dev/null 2>&1; then attach="exec"; fi
  local attached detached
  attached=$(printf 'cd %q && script -qfec %q /dev/null </dev/null' "$out" "$attach $(printf %q "$kvane") $(printf %q "$file")")
  detached=$(printf 'cd %q && script -qfec %q /dev/null </dev/null' "$out" "setsid -w $(printf %q "$kvane") $(printf %q "$file")")
  # The attached run must really write its progress to the terminal, and the other must not.
  local typescript=$work/results/typescript
  (cd "$out" && script -qfec "$attach $(printf %q "$kvane") $(printf %q "$file")" "$typescript" </dev/null >/dev/null)
  grep -q 'Proceeding file' "$typescript" || fail "kvane wrote no progress to the pseudo-terminal"
  (cd "$out" && script -qfec "setsid -w $(printf %q "$kvane") $(printf %q "$file")" "$typescript" </dev/null >/dev/null)
  ! grep -q 'Proceeding file' "$typescript" || fail "kvane wrote progress without a controlling terminal"
  # The difference looked for is a few per cent, well inside the noise of a shared machine:
  # twice the runs.
  local csv=$work/results/terminal.tsv
  echo "timing kvane with and without a terminal: $(( 2 * runs )) runs each"
  measure "$csv" "$(( 2 * runs ))" -n "no terminal" "$detached" -n "terminal" "$attached"
  local t_without t_with
  t_without=$(median_of "$csv" "no terminal")
  t_with=$(median_of "$csv" "terminal")
  row "random $size, pty" "no terminal" "$(printf %.3f "$t_without")" "1.00" "" ""
  row "" "terminal" "$(printf %.3f "$t_with")" "$(ratio "$t_with" "$t_without")" "" ""
  target "random: kvane with a terminal / without (medians)" "$(ratio "$t_with" "$t_without")" 1.05
}

# ---- From disk -------------------------------------------------------------------------------

# Times kvane and cat on the random input with the file dropped from the page cache before every
# run, so that both read it from disk.
bench_cold() {
  local file=$work/random.bin out=$work/out
  say "random input from disk (dropped from the page cache before each run), $size"
  mkdir -p "$out/kvane"
  sync "$file"
  local drop
  drop=$(printf 'dd if=%q iflag=nocache count=0 status=none' "$file")
  local csv=$work/results/cold.tsv
  echo "timing kvane and cat: $runs runs each"
  measure "$csv" "$runs" \
    -n cat --prepare "$drop" "$(reference_command_for cat "$file" "$out")" \
    -n kvane --prepare "$(prepare_command "$out/kvane") && $drop" "$(kvane_command "$file" "$out/kvane")"
  local t_cat t_kvane
  t_cat=$(median_of "$csv" cat)
  t_kvane=$(median_of "$csv" kvane)
  row "random $size, disk" cat "$(printf %.3f "$t_cat")" "1.00" "" ""
  row "" kvane "$(printf %.3f "$t_kvane")" "$(ratio "$t_kvane" "$t_cat")" "" ""
  target "random from disk: kvane / cat (medians)" "$(ratio "$t_kvane" "$t_cat")" 1.0
  warm "$file"
}

# ---- The sparse file --------------------------------------------------------------------------

# Median seconds of kvane on the random input, as timed by bench_input, or timed here.
t_kvane_random=""
kvane_random_time() {
  if [ -z "$t_kvane_random" ]; then
    local file=$work/random.bin csv=$work/results/random-alone.tsv
    [ -f "$file" ] || "$corpus" random "$file" "$size" >/dev/null
    warm "$file"
    mkdir -p "$work/out/kvane"
    measure "$csv" "$runs" -n kvane --prepare "$(prepare_command "$work/out/kvane")" \
      "$(kvane_command "$file" "$work/out/kvane")"
    t_kvane_random=$(median_of "$csv" kvane)
  fi
  echo "$t_kvane_random"
}

# A sparse file of a few MiB of data and streams around holes: its answer, peak memory, and its
# time against kvane's on the random input (the holes are stepped over, not read).
bench_sparse() {
  local file=$work/sparse.bin out=$work/out/kvane
  local t_random
  t_random=$(kvane_random_time)
  say "sparse input, $sparse_size (streams before, between and after holes, past 2 GiB and 4 GiB)"
  "$corpus" sparse "$file" "$sparse_size" >/dev/null
  warm "$file"
  rm -rf "$out" && mkdir -p "$out"
  local log=$work/results/sparse.log
  (cd "$out" && /usr/bin/time -v -o "$log" setsid -w "$kvane" "$file" >/dev/null 2>&1)
  local rss answer
  rss=$(awk -F': *' '/Maximum resident set size/ {print $2}' "$log")
  answer=$(check_kvane "$file.manifest" "$out")
  local csv=$work/results/sparse.tsv
  echo "timing kvane: $runs runs"
  measure "$csv" "$runs" -n kvane --prepare "$(prepare_command "$out")" "$(kvane_command "$file" "$out")"
  local t_sparse
  t_sparse=$(median_of "$csv" kvane)
  row "sparse $sparse_size" kvane "$(printf %.3f "$t_sparse")" "$(ratio "$t_sparse" "$t_random")" "$(mib "$rss")" \
    "$answer (ratio: to kvane on random $size)"
  target "sparse $sparse_size: kvane / kvane on random $size" "$(ratio "$t_sparse" "$t_random")" 5
  target "sparse $sparse_size: kvane peak RSS, MiB" "$(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}')" 8
  drop_from_cache "$file"
  rm -rf "$out" "$file" "$file.manifest"

  # The largest sparse file this file system allows, up to 1 PiB, with the same streams: without
  # a terminal the windows of a hole are counted, not stepped, so a hole costs the same whatever
  # its size, and this run takes about as long as the one above.
  local huge=$work/huge.bin huge_size=""
  for huge_size in 1048576G 16383G 4095G; do
    rm -f "$huge" "$huge.manifest"
    if "$corpus" sparse "$huge" "$huge_size" >/dev/null 2>&1; then break; fi
    huge_size=""
  done
  if [ -n "$huge_size" ]; then
    say "sparse input, $huge_size, no terminal"
    # Not read whole to warm it (cat would read every hole): the first run below warms its data.
    rm -rf "$out" && mkdir -p "$out"
    (cd "$out" && setsid -w "$kvane" "$huge" >/dev/null 2>&1)
    answer=$(check_kvane "$huge.manifest" "$out")
    csv=$work/results/huge.tsv
    measure "$csv" "$runs" -n kvane --prepare "$(prepare_command "$out")" "$(kvane_command "$huge" "$out")"
    local t_huge
    t_huge=$(median_of "$csv" kvane)
    row "sparse $huge_size" kvane "$(printf %.3f "$t_huge")" "$(ratio "$t_huge" "$t_sparse")" "" \
      "$answer (no terminal; ratio: to kvane on sparse $sparse_size)"
    target "sparse $huge_size: kvane / kvane on sparse $sparse_size" "$(ratio "$t_huge" "$t_sparse")" 1.5
    rm -rf "$out" "$huge" "$huge.manifest"
  else
    echo "no sparse file beyond $sparse_size can be made here: the largest-hole row is left out"
  fi
}

# ---- Linear growth ----------------------------------------------------------------------------

bench_scaling() {
  local scale=$work/results/scaling.txt
  say "linear growth: 256M, 1G, 4G"
  printf '%-6s %-12s %10s %10s %12s\n' size input "cat/floor s" "kvane s" "kvane s/GiB" > "$scale"
  local s kind gib file out=$work/out
  for s in 256M 1G 4G; do
    gib=$(case $s in 256M) echo 0.25 ;; 1G) echo 1 ;; 4G) echo 4 ;; esac)
    for kind in random wavs; do
      file=$work/scale-$kind.bin
      "$corpus" "$kind" "$file" "$s" >/dev/null
      warm "$file"
      local reference_command
      local reference=cat
      [ "$kind" = wavs ] && reference=floor
      reference_command=$(reference_command_for "$reference" "$file" "$out")
      local csv=$work/results/scale-$kind-$s.tsv
      echo "$kind $s: timing kvane and its reference, 6 runs each"
      measure "$csv" 6 \
        -n reference --prepare "$(prepare_command "$out/$reference")" "$reference_command" \
        -n kvane --prepare "$(prepare_command "$out/kvane")" "$(kvane_command "$file" "$out/kvane")"
      check_kvane "$file.manifest" "$out/kvane" >/dev/null
      rm -rf "$out"/* "$file" "$file.manifest"
      local t_ref t_kvane
      t_ref=$(median_of "$csv" reference)
      t_kvane=$(median_of "$csv" kvane)
      printf '%-6s %-12s %10.3f %10.3f %12.3f\n' "$s" "$kind" "$t_ref" "$t_kvane" \
        "$(awk -v t="$t_kvane" -v g="$gib" 'BEGIN {print t / g}')" >> "$scale"
    done
  done
}

# ---- The run ----------------------------------------------------------------------------------

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

wanted() { [[ ",$only," == *",$1,"* ]]; }

if wanted random; then bench_input random memory cat; fi
if wanted wavs; then bench_input wavs whole whole-only floor cp; fi
if wanted rerun; then bench_rerun; fi
rm -f "$work/wavs.bin"
if wanted adversarial; then bench_input adversarial memory cat; fi
if wanted smallfiles; then bench_small_files; fi
if wanted cold || wanted terminal; then
  [ -f "$work/random.bin" ] || "$corpus" random "$work/random.bin" "$size" >/dev/null
  warm "$work/random.bin"
fi
if wanted cold; then bench_cold; fi
if wanted terminal; then bench_terminal; fi
if wanted sparse; then bench_sparse; fi
rm -f "$work/random.bin"
if [ "$scaling" = 1 ] && [ "$small" = 0 ]; then bench_scaling; fi

if wanted search; then
  say "the signature search alone (1 MiB buffers, Google Benchmark)"
  if [ "$small" = 1 ]; then
    "$signature_bench" --benchmark_min_time=0.01
  else
    "$signature_bench" --benchmark_min_time=0.5 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
  fi
fi

say "results"
echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), Linux $(uname -r)"
echo "processor's vector extensions: $(grep -m1 -o -w -E 'avx2|avx512f|avx512bw|avx512vl|avx512vbmi' /proc/cpuinfo | sort -u | tr '\n' ' ')"
echo "signature search kvane takes here: $("$signature_bench" --search-path)"
echo "load average (1, 5, 15 min): $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after; $(( $(date +%s) - started )) s"
echo "timed runs: $runs of kvane and its reference (taking turns run by run; $(( 2 * runs )) with and without a"
echo "terminal), $baseline_runs of each carver;"
echo "ratios are of medians; peak RSS from one run under /usr/bin/time -v"
echo
cat "$table"
if [ -f "$work/results/scaling.txt" ]; then
  echo
  cat "$work/results/scaling.txt"
fi
echo
cat "$targets"
if [ "$strict" = 1 ] && grep -q MISSED "$targets"; then exit 2; fi
exit 0
