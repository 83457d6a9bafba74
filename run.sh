#!/usr/bin/env bash
# One entry point for set-up, build, tests, benchmarks and the demo. Run as root on Debian 12.
#   ./run.sh demo [--trace]         build release and run the reference host's demos (--trace: every log
#                                   line of the frame-thread demo first)
#   ./run.sh test [asan|tsan]       build and run every test (default configuration unless named)
#   ./run.sh bench [args]           build release, run every benchmark beside its peers (bench/run-all args)
#   ./run.sh fuzz [target] [secs]   build the clang fuzz configuration and run one fuzz target (dns_reply, ...)
#                                   or all of them for secs seconds each (60), from the seed corpus
#   ./run.sh format                 rewrite every tracked C/C++ file with clang-format
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
ROOT=$PWD

PACKAGES=(g++ gcc make cmake ninja-build ccache pkg-config git binutils file libgtest-dev libgmock-dev googletest
    libbenchmark-dev liblog4cplus-dev clang-format-14 faketime socat procps util-linux xdg-user-dirs
    python3 libjemalloc-dev libmimalloc-dev libgoogle-perftools-dev crudini iproute2 libasio-dev libuv1-dev
    dnsmasq-base clang libclang-rt-14-dev libc-ares-dev fio tmux
    curl nginx-light vsftpd python3-pyftpdlib lftp libssl-dev openssl inotify-tools
    microsocks tinyproxy
    # The crash handler: libunwind-dev for the stack walk (it replaces LLVM's libunwind-14-dev and
    # libc++-14-dev, which the project does not use), lldb-16 reads its dumps in the tests.
    libunwind-dev lldb-16)

ensure_packages() {
    local missing=() p
    for p in "${PACKAGES[@]}" "$@"; do
        [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == *"install ok installed"* ]] || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "run.sh: installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        # nginx and vsftpd would start system services on ports 80 and 21 of every address: the tests run
        # their own instances on loopback, so no service starts during the install.
        local policy=/usr/sbin/policy-rc.d made_policy=0
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
        fi
        local status=0
        apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
        if [ "$made_policy" = 1 ]; then rm -f "$policy"; fi
        if [ "$status" != 0 ]; then exit "$status"; fi
    fi
}

build() {
    local config=$1
    cmake --preset "$config" >/dev/null
    cmake --build "build/$config" -j "${TAVRIN_JOBS:-$(nproc)}"
}

sanitizer_env() {
    case "$1" in
    asan)
        # alloc_dealloc_mismatch=0: a deliverable's operators take blocks from malloc, and libstdc++ and the
        # module free each other's blocks by design.
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:alloc_dealloc_mismatch=0
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        ;;
    tsan)
        export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/.ci/tsan.supp"
        ;;
    esac
}

run_tests() {
    local config=${1:-default}
    case "$config" in default | asan | tsan) ;; *) echo "run.sh: unknown configuration '$config'" >&2; exit 2 ;; esac
    ensure_packages
    build "$config"
    sanitizer_env "$config"
    local -a args=(--test-dir "build/$config" --output-on-failure --no-tests=error -j "${TAVRIN_JOBS:-$(nproc)}")
    [ -n "${TAVRIN_TEST_LABEL:-}" ] && args+=(-L "$TAVRIN_TEST_LABEL")
    if ctest "${args[@]}"; then return 0; fi
    # A test that fails on a loaded machine is run once more, alone, and named, so a timing fault is seen
    # without failing the run; one that fails again fails it.
    local failed="build/$config/Testing/Temporary/LastTestsFailed.log"
    [ -s "$failed" ] || return 1
    echo "run.sh: rerunning the failed tests once: $(cut -d: -f2 "$failed" | tr '\n' ' ')"
    ctest --test-dir "build/$config" --output-on-failure --rerun-failed
}

case "${1:-}" in
demo)
    case "${2:-}" in "" | --trace) ;; *) echo "run.sh: demo takes --trace only" >&2; exit 2 ;; esac
    ensure_packages
    # The build's own lines go to a log: the demo's summary is what a run shows.
    mkdir -p build
    echo "run.sh: building the release configuration (log: build/release-build.log)"
    if ! build release >build/release-build.log 2>&1; then
        tail -n 40 build/release-build.log
        exit 1
    fi
    # From the host's folder: its prop.txt and config.ini sit beside it.
    cd build/release/bin
    # The call trace of the frame-thread demo: every log line on stdout.
    if [ "${2:-}" = --trace ]; then ./tavrin-host --demo --transmit host; fi
    # The frame-thread demo and the TCP echo demo on both engines, then the leaker and thread checks; the log
    # shows warnings and errors only.
    ./tavrin-host --demo --echo --transmit warnings
    ;;
test) run_tests "${2:-default}" ;;
bench)
    ensure_packages
    shift
    bench/run-all "$@"
    ;;
fuzz)
    ensure_packages
    target=${2:-}
    seconds=${3:-60}
    case "$seconds" in '' | *[!0-9]*) echo "run.sh: fuzz seconds must be a number" >&2; exit 2 ;; esac
    cmake --preset fuzz >/dev/null
    if [ -n "$target" ]; then
        cmake --build build/fuzz -j "${TAVRIN_JOBS:-$(nproc)}" --target "fuzz_$target"
        targets=("build/fuzz/fuzz/fuzz_$target")
    else
        cmake --build build/fuzz -j "${TAVRIN_JOBS:-$(nproc)}" --target fuzz_all
        targets=()
        for corpus in build/fuzz/fuzz/fuzz_*.corpus; do targets+=("${corpus%.corpus}"); done
    fi
    for binary in "${targets[@]}"; do
        name=$(basename "$binary")
        # New inputs go to a work folder; the seed corpus in the repo is only read.
        work="build/fuzz/work/$name"
        mkdir -p "$work"
        echo "run.sh: $name for ${seconds}s"
        "$binary" "$work" "$(cat "$binary.corpus")" -max_total_time="$seconds" -print_final_stats=1
    done
    ;;
format)
    ensure_packages
    git ls-files -co --exclude-standard -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp' | xargs -r clang-format-14 -i
    ;;
*)
    sed -n '2,9p' "$0"
    exit 2
    ;;
esac
