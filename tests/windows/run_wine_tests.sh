#!/usr/bin/env bash
# End-to-end runs of a Windows build, 32-bit or 64-bit, under wine, in a fresh wine prefix of its
# own (the 32-bit build needs wine32 as well), and the unit tests of its platform layer
# (tests/windows/kvane_windows_unit_tests.exe in the same build folder).
#
#   tests/windows/run_wine_tests.sh path/to/kvane.exe
#
# Wine runs in the en_US.UTF-8 locale, so that the ANSI code page is 1252 as on a Western Windows
# (Debian: the locales package, with en_US.UTF-8 in /etc/locale.gen and locale-gen run), and names
# in every script reach kvane. KVANE_WINEPREFIX=DIR uses (and keeps) that wine prefix instead of a
# fresh one, which saves wine's slow first start when the tests are run again.
#
# Checks the exit status, that nothing goes to stdout or stderr, every output file byte for
# byte, and that inputs are left untouched. The console text is read through a pseudo-terminal,
# as far as wine's console renders it (its cursor escapes and line-end carriage returns are
# removed before the comparison), and a run interrupted with Ctrl-C typed on that console;
# KVANE_WINE_SKIP_TERMINAL=1 leaves those checks out, and KVANE_WINE_SKIP_HUGE=1 the scan of a
# sparse 4 GiB file. No temporary file of the run, nor any other entry of its own, may be left.
# Prints one line per check and "N passed, M failed" last; exits non-zero on any failure.
set -u

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 path/to/kvane.exe" >&2
    exit 2
fi
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)

if command -v wine >/dev/null 2>&1; then
    wine=wine
elif command -v wine64 >/dev/null 2>&1; then
    wine=wine64
elif [ -x /usr/lib/wine/wine64 ]; then
    wine=/usr/lib/wine/wine64
else
    echo "wine not found (Debian: apt-get install wine wine64)" >&2
    exit 2
fi

if ! locale -a 2>/dev/null | grep -qix 'en_US\.utf-\?8'; then
    echo "the en_US.UTF-8 locale is missing (Debian: enable it in /etc/locale.gen, run locale-gen)" >&2
    exit 2
fi
export LC_ALL=en_US.UTF-8

scratch=$(mktemp -d)
export WINEPREFIX="${KVANE_WINEPREFIX:-$scratch/prefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no offer to install Mono or Gecko into the prefix
cleanup() {
    wineserver -k >/dev/null 2>&1
    rm -rf "$scratch"
}
trap cleanup EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1: $2"; }

echo "creating the wine prefix (the first start of wine takes a while)"
"$wine" wineboot --init >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
# Every run below shares one wine session, started here and kept until the end. A session's
# first program starts wine's own background programs (services, device drivers, the session's
# set-up), and they inherit its terminal and stderr; one of them crashing printed wine's crash
# message into a checked console. Started from here, they write to /dev/null instead.
wineserver -p >/dev/null 2>&1
"$wine" cmd /c exit </dev/null >/dev/null 2>&1

huge_flag=
[ "${KVANE_WINE_SKIP_HUGE:-0}" = 1 ] && huge_flag=--no-huge
python3 "$here/make_cases.py" "$scratch/cases" $huge_flag || { echo "cannot build the test files" >&2; exit 2; }

# The drive the scratch directory is on, for the drive-relative pattern.
drive=$(cd "$scratch" && "$wine" winepath -w . 2>/dev/null | tr -d '\r' | cut -c1-2)
case "$drive" in ?:) ;; *) drive=Z: ;; esac

# Regular files named *.wav in directory $1, sorted.
outputs_in() { (cd "$1" && find . -maxdepth 1 -type f -name '*.wav' -printf '%f\n' | sort); }

# Entries at the top of directory $1 that are not named *.wav, sorted.
others_in() { (cd "$1" && find . -mindepth 1 -maxdepth 1 ! -name '*.wav' -printf '%f\n' | sort); }

# check_leftovers DIR BEFORE : adds to `problems` every entry of the run's own left in DIR/work:
# a temporary .kvane-* file, or any other entry not named *.wav that was not there BEFORE (the
# listing of others_in taken before the run).
check_leftovers() {
    local work="$1/work" left
    for left in "$work"/.kvane-*; do
        [ -e "$left" ] && problems+=" $(basename "$left") left behind;"
    done
    local after
    after=$(others_in "$work")
    [ "$after" = "$2" ] || problems+=" entries [$(echo $after)] after the run, [$(echo $2)] before;"
}

# check_files DIR ORDER BEFORE : adds to `problems` what is wrong with the files a run left in
# DIR/work: a kept file changed, outputs other than DIR/expect's or with other contents, an entry
# of the run's own left behind (see check_leftovers; BEFORE as there). ORDER is "ordered"
# (N.wav must match expect/N.wav) or "unordered" (the same contents in any order over the same
# names, for patterns whose matches come in the system's order).
check_files() {
    local dir=$1 order=$2 before=$3
    local work="$dir/work"
    # Kept files are compared first; they are not outputs of the run.
    local kept
    for kept in "$dir"/keep/*; do
        [ -e "$kept" ] || continue
        local base
        base=$(basename "$kept")
        cmp -s "$kept" "$work/$base" || problems+=" input $base changed;"
    done

    local got want
    mapfile -t got < <(outputs_in "$work" | while read -r f; do [ -e "$dir/keep/$f" ] || echo "$f"; done)
    mapfile -t want < <(outputs_in "$dir/expect")
    if [ "${got[*]}" != "${want[*]}" ]; then
        problems+=" outputs [${got[*]}], expected [${want[*]}];"
    elif [ "$order" = ordered ]; then
        local f
        for f in "${want[@]}"; do
            cmp -s "$dir/expect/$f" "$work/$f" || problems+=" $f differs;"
        done
    elif [ ${#want[@]} -gt 0 ]; then
        local sums_got sums_want
        sums_got=$(cd "$work" && sha256sum "${got[@]}" | cut -d' ' -f1 | sort)
        sums_want=$(cd "$dir/expect" && sha256sum "${want[@]}" | cut -d' ' -f1 | sort)
        [ "$sums_got" = "$sums_want" ] || problems+=" output contents differ;"
    fi
    check_leftovers "$dir" "$before"
}

# run_case NAME STATUS ORDER ARGS... : runs kvane in the case's work directory and checks its
# exit status, that it wrote nothing to stdout or stderr, and its files (check_files, ORDER as
# there).
run_case() {
    local name=$1 want_status=$2 order=$3
    shift 3
    local dir="$scratch/cases/$name"
    local before
    before=$(others_in "$dir/work")
    (cd "$dir/work" && "$wine" "$exe" "$@" >"$dir/stdout" 2>"$dir/stderr" </dev/null)
    local status=$?
    local problems=""
    [ "$status" = "$want_status" ] || problems+=" exit status $status, expected $want_status;"
    [ -s "$dir/stdout" ] && problems+=" output on stdout;"
    [ -s "$dir/stderr" ] && problems+=" output on stderr;"
    check_files "$dir" "$order" "$before"
    if [ -z "$problems" ]; then pass "$name"; else fail "$name" "$problems"; fi
}

# ---- Unit tests of the platform layer ------------------------------------------------------

unit_tests="$(dirname "$exe")/tests/windows/kvane_windows_unit_tests.exe"
if [ ! -f "$unit_tests" ]; then
    fail "unit tests" "no $unit_tests (configure the build with KVANE_BUILD_TESTS=ON, the default)"
elif "$wine" "$unit_tests" </dev/null >"$scratch/unit-tests.log" 2>&1; then
    pass "unit tests: $(grep -c '^\[       OK \]' "$scratch/unit-tests.log") passed"
else
    fail "unit tests" "$(grep -E '^\[  FAILED  \]|Failure' "$scratch/unit-tests.log" | sort -u | tr '\n' ' ')"
fi

# ---- Runs of the tool ----------------------------------------------------------------------

echo "running $exe"
run_case usage                     255 ordered
run_case no_match                  0   ordered 'none*.dat'
run_case one_file                  0   ordered big.dat
run_case hex_names                 0   ordered many.dat
run_case star                      0   unordered '*.dat'
run_case forward_slash             0   ordered 'data/*.dat'
run_case backslash                 0   ordered 'data\*.dat'
run_case drive_relative            0   ordered "$drive*.dat"
run_case twice                     0   ordered one.dat 'o*.dat'
run_case inputs_named_like_outputs 0   ordered 0.wav 1.wav
run_case stale_output              0   ordered one.dat
run_case symlinked_output          0   ordered one.dat
run_case hard_linked_output        0   ordered one.dat
run_case output_blocked            253 ordered one.dat
run_case small_named_file          0   ordered 0.wav one.dat
run_case zero_tail                 0   ordered x.dat
# Names in every script, each alone and all by one pattern; patterns in another script.
run_case name_japanese             0   ordered 'サウンド.dat'
run_case name_cyrillic             0   ordered 'звуки.dat'
run_case name_greek                0   ordered 'ήχος.dat'
run_case name_emoji                0   ordered '🎵music.dat'
run_case name_latin1               0   ordered 'Müller.dat'
run_case name_plain                0   ordered 'plain.dat'
run_case names_by_pattern          0   unordered '*.dat'
run_case script_patterns           0   unordered 'звук?.dat' '音声\*.dat'
# A path longer than MAX_PATH, named and matched.
long_folder=$(cd "$scratch/cases/long_named/work" && find . -mindepth 2 -name deep.dat -printf '%h\n' | cut -c3-)
run_case long_named                0   ordered "${long_folder//\//\\}\\deep.dat"
run_case long_matched              0   ordered "$long_folder/*.dat"
run_case protected_upper_case      0   ordered 0.WAV
if [ -z "$huge_flag" ]; then
    run_case huge                  0   ordered huge.dat
fi

# ---- Console text --------------------------------------------------------------------------

# terminal_case NAME EXPECTED_FILE MODE ARGS... : runs kvane on a pseudo-terminal in the work
# directory of case NAME and compares the text wine's console shows with EXPECTED_FILE, after
# both lost their carriage returns (the console moves the cursor its own way) and the console's
# escape sequences were removed (a move of the cursor to the right standing for as many spaces). MODE "exact" compares all of it; "contains" only asks that the
# expected text appears.
terminal_case() {
    local name=$1 expected=$2 mode=$3
    shift 3
    local work="$scratch/cases/$name/work"
    local shown="$scratch/terminal-$name.txt"
    (cd "$work" && python3 - "$shown" "$wine" "$exe" "$@" <<'EOF'
import os, pty, re, select, sys
out_path, command = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(command[0], command)
shown = b""
while True:
    ready, _, _ = select.select([fd], [], [], 120)
    if not ready:
        break
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
os.waitpid(pid, 0)
# The console draws a run of spaces as a move of the cursor over them.
shown = re.sub(rb"\x1b\[([0-9]*)C", lambda m: b" " * int(m.group(1) or 1), shown)
shown = re.sub(rb"\x1b\[[0-9;?]*[ -/]*[@-~]", b"", shown)
shown = re.sub(rb"\x1b\][^\x07\x1b]*(\x07|\x1b\\)", b"", shown)
with open(out_path, "wb") as f:
    f.write(shown.replace(b"\r", b""))
EOF
    )
    local wanted="$scratch/terminal-$name.want"
    tr -d '\r' <"$expected" >"$wanted"
    if [ "$mode" = exact ]; then
        if cmp -s "$wanted" "$shown"; then pass "terminal: $name"; else
            fail "terminal: $name" "shown [$(cat -v "$shown")], expected [$(cat -v "$wanted")]"
        fi
    else
        if python3 -c 'import sys; sys.exit(open(sys.argv[1],"rb").read() not in open(sys.argv[2],"rb").read())' \
            "$wanted" "$shown"; then pass "terminal: $name"; else
            fail "terminal: $name" "shown [$(cat -v "$shown")], expected to contain [$(cat -v "$wanted")]"
        fi
    fi
}

if [ "${KVANE_WINE_SKIP_TERMINAL:-0}" = 1 ]; then
    echo "SKIP terminal text (KVANE_WINE_SKIP_TERMINAL=1)"
else
    banner='Kelvane v2.05vorn. Microsoft waveform extractor.\r\nCopyright (C) 2026 the kvane project developers. All rights reserved.\r\n\n'
    # The usage text's 0xFE is the small square of code page 437, shown by wine as U+25A0.
    square='\xe2\x96\xa0'
    printf '%b' "$banner" \
        'Kelvane was designed for searching and extracting WAV-files\r\n' \
        'from "big" files, such as DIABDAT.MPQ in DIABLO by Blizzard\r\n' \
        'Kelvane was tested on:\r\n' \
        "  $square Dungeon Keeper (Bullfrog) - sound.dat, speed.dat\r\n" \
        "  $square Transport Tycoon (Micro PROSE) - sample.cat\r\n" \
        "  $square Mortal Kombat 4 (MidWay) - setup.exe\r\n" \
        "  $square Diablo (Blizzard) - diabdat.mpq\r\n\n" \
        'USAGE: KVANE file [file [...]]\r\n' \
        "File name may content '*' and '?' characters (wildcards)." >"$scratch/usage.want"
    terminal_case usage "$scratch/usage.want" exact

    # The name in the progress line is the list entry: the pattern's directory part (here the
    # drive) followed by the entry's name. A runtime that expanded "*.dat" before main would
    # show the bare name instead.
    printf '%b%s%b' "$banner"'Scaning folders ...\r\n\r\n\rProceeding file ' "${drive}one.dat" \
        ', 100%, total WAVEs 1' >"$scratch/terminal.want"
    terminal_case terminal "$scratch/terminal.want" exact "$drive*.dat"

    printf '\r\nERROR!!! cannot create 0.wav: ' >"$scratch/blocked.want"
    terminal_case output_blocked "$scratch/blocked.want" contains one.dat

    # Names in every script show as they are, each in its progress line. Wine's console keeps
    # one UTF-16 unit a cell and draws each half of a surrogate pair as U+FFFD: the emoji, handed
    # to it as its pair of units, shows as two of those.
    script_names=('サウンド.dat' 'звуки.dat' 'ήχος.dat' '🎵music.dat' 'Müller.dat')
    shown_names=('サウンド.dat' 'звуки.dat' 'ήχος.dat' '��music.dat' 'Müller.dat')
    {
        printf '%b' "$banner" 'Scaning folders ...\r\n'
        for k in "${!shown_names[@]}"; do
            printf '\r\n\rProceeding file %s, 100%%, total WAVEs %d' "${shown_names[$k]}" $((k + 1))
        done
    } >"$scratch/names.want"
    terminal_case names_by_pattern "$scratch/names.want" exact "${script_names[@]}"
fi

# ---- Interrupts ----------------------------------------------------------------------------

# interrupt_case NAME ARGS... : runs kvane on a pseudo-terminal in the work directory of case NAME,
# types Ctrl-C on wine's console once the first output is named and the next one's temporary
# file shows, and checks the files left (check_files). wine's console turns the key into the
# Ctrl-C event for the process, whose handler must delete the temporary file. The exit status is
# not checked: where Windows ends the process with STATUS_CONTROL_C_EXIT, wine reports 0. Closing the console, Ctrl-Break and logoff are not tried: wine's console
# on a terminal has no way to send them.
interrupt_case() {
    local name=$1
    shift
    local dir="$scratch/cases/$name"
    local before
    before=$(others_in "$dir/work")
    local problems=""
    local typed
    typed=$(cd "$dir/work" && python3 - "$wine" "$exe" "$@" <<'EOF_PY'
import glob, os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
typed = False
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.01)
    if ready:
        try:
            if not os.read(fd, 65536):
                break
        except OSError:
            break
    if not typed and os.path.exists("0.wav") and glob.glob(".kvane-*.tmp"):
        os.write(fd, b"\x03")
        typed = True
os.waitpid(pid, 0)
print("typed" if typed else "not typed")
EOF_PY
    )
    [ "$typed" = typed ] || problems+=" Ctrl-C $typed: the run ended first or never wrote;"
    check_files "$dir" ordered "$before"
    if [ -z "$problems" ]; then pass "interrupt: $name"; else fail "interrupt: $name" "$problems"; fi
}

if [ "${KVANE_WINE_SKIP_TERMINAL:-0}" = 1 ]; then
    echo "SKIP interrupts (KVANE_WINE_SKIP_TERMINAL=1)"
else
    interrupt_case interrupted big.dat
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
