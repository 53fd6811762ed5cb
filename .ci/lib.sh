# Helpers the CI scripts share; each sources it first thing:
#   . "$(dirname "$0")/lib.sh"
# (bench/run.sh, which keeps its own step and failure texts, takes only install_missing from it,
# in a subshell.) Sourcing it starts the clock for step(), sets `failures` to 0 and makes a
# scratch folder, `scratch`, for the steps' logs, removed when the script exits.
# One style for every script: step() says what comes next, fail() counts what went wrong and the
# script goes on, finish() ends it with the one PASS/FAIL line and its status.
# Parts: step and failure reporting; running a logged command; installing Debian packages;
# the closing PASS/FAIL line.

started=$(date +%s)
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# step TEXT... : prints a step's heading with the seconds since the script started.
step() { echo "== $* ($(($(date +%s) - started))s)"; }

# fail TEXT... : counts a failed step and says which; the script goes on with the next one.
fail() {
    failures=$((failures + 1))
    echo "FAILED: $*"
}

# run LOG COMMAND... : runs a command with its output in LOG. Returns the command's status; on
# failure first shows the log's last 60 lines, indented.
run() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 60 "$log" | sed 's/^/    /'
        return 1
    fi
}

# install_missing [--with-recommends] PACKAGE... : installs with apt-get those of the Debian
# packages named that are not installed yet (waiting for the package manager's lock when another
# install holds it), without their recommended packages unless asked. Runs apt-get as root, or
# through sudo when that needs no password; without either, says which packages are missing.
# Returns 0 when all are there; otherwise counts a failure, shows apt-get's log and returns 1.
install_missing() {
    local recommends=--no-install-recommends
    if [ "${1:-}" = --with-recommends ]; then
        recommends=
        shift
    fi
    local missing=() package
    for package in "$@"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -qq)
    if [ "$(id -u)" != 0 ]; then
        if ! sudo -n true 2>/dev/null; then
            fail "missing packages (${missing[*]}); install them, or run as root or with sudo"
            return 1
        fi
        apt=(sudo -n "${apt[@]}")
    fi
    step "installing ${missing[*]}"
    if ! run "$scratch/apt.log" "${apt[@]}" update ||
        ! run "$scratch/apt.log" "${apt[@]}" install -y $recommends "${missing[@]}"; then
        fail "could not install ${missing[*]}"
        return 1
    fi
}

# finish WHAT : ends the script: "PASS: WHAT" and status 0 when no step failed, otherwise
# "FAIL" with the count and status 1; both with the seconds taken.
finish() {
    local elapsed=$(($(date +%s) - started))
    if [ "$failures" = 0 ]; then
        echo "PASS: $* (${elapsed}s)"
        exit 0
    fi
    echo "FAIL: $failures step(s) failed (${elapsed}s)"
    exit 1
}
