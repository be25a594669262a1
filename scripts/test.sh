#!/usr/bin/env bash
# Installs what is missing, builds the test configuration and runs every test;
# then the sanitizer passes and a short run of every fuzz target.
#
# Stages (all on by default; QF_TEST_<STAGE>=0 skips one):
#   PLAIN  Debug build (-O0, line tables only), every suite.
#   PACKAGE
#          The Debian package from the plain build (cpack, a few seconds):
#          contents, dependencies, conffile, the packaged binary's
#          --check-config, and systemd-analyze verify when it is installed
#          (scripts/package_check.sh).
#   CLIENTS
#          Pinned releases of the Vercel AI SDK, LangChain JS and the ollama
#          client (npm, node 20) against the plain build's binary and a
#          loopback fake (tests/clients/).
#   BROWSER
#          The dashboard in Debian's chromium (headless, installed when
#          missing) driven by puppeteer-core (npm, pinned) against the plain
#          build's binary and loopback fakes; the screenshot is kept as
#          build/browser/dashboard.png (tests/browser/).
#   AGENTS The coding agents Claude Code and Codex (npm, pinned) run
#          non-interactively in a loopback-only network namespace against
#          the plain build's binary and loopback fakes (tests/agents/).
#   ASAN   AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer on),
#          at -O0 (a third less compile time than -O1; the suites run in
#          seconds either way), the suites with the system's own logic and I/O:
#          intent stats metrics http upstream pool ollama anthropic proxy
#          faults image cache (the Ollama and Messages translations read
#          client input; their libraries are part of proxy's build anyway,
#          so only their table tests are added; cache: hiredis's callbacks
#          and the contexts it frees, the stored answers' framing).
#          (app only starts the binary as a child process; error is a few
#          value checks; types, config and log are fuzzed with the same
#          sanitizers below: these stay in the plain pass.)
#   CHAOS  bench/chaos for 40 s against the ASan build's binary (its
#          libraries are the ASan suites', so only the entry point is
#          compiled): faulty upstreams and clients, 64 at once; fails on a
#          sanitizer report (leaks at exit included), a crash or a
#          descriptor leak (about 150 s with the wait for the idle
#          time-outs that close what the load left open).
#   TSAN   ThreadSanitizer at -O1 for the concurrency-heavy suites http,
#          upstream, metrics and pool: worker event loops, curl multi on Asio,
#          cross-thread cancellation, the metric shards, the per-thread
#          caches of interned label values and the pool's shared member state. The proxy suites use the same machinery through the
#          same code and would double the CI time for little new coverage.
#   FUZZ   clang-14 + libFuzzer, ASan + UBSan, each target of fuzz_targets for
#          QF_FUZZ_SECONDS (default 6) from its seed corpus in fuzz/corpus.
# The split keeps the whole script on a fresh clone under 30 minutes on two
# cores (measured figures in the commit history of this file).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${QF_FUZZ_SECONDS:-6}
asan_suites="intent stats metrics http upstream pool ollama anthropic proxy faults image cache"
tsan_suites="http upstream metrics pool"
# auth and sse_tap link the proxy library, which would be built a third
# time (clang, ASan, libFuzzer: five minutes on two cores); their code runs
# in the ASan pass's proxy suite. messages links the Messages library alone;
# its code runs in the ASan pass's anthropic suite. Run them with
# QF_FUZZ_TARGETS="auth sse_tap messages" QF_TEST_PLAIN=0 ... scripts/test.sh.
fuzz_targets=${QF_FUZZ_TARGETS:-"chat_decode config log_filter listener image"}

install_clang() {
  local missing=()
  for p in clang-14 libclang-rt-14-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "test: installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The cache suite runs a real Redis on a loopback port; only tests need it.
install_redis() {
  if ! dpkg-query -W -f='${Status}' redis-server 2>/dev/null | grep -q 'install ok installed'; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "test: installing redis-server"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends redis-server
  fi
}

# Builds the given suites in a build directory and runs them through ctest.
run_suites() {
  local dir=$1 suites=$2
  shift 2
  cmake -S . -B "$dir" -DQUILLFEN_BUILD_TESTS=ON "$@" >/dev/null
  local targets=() pattern=""
  for s in $suites; do
    targets+=("test_$s")
    pattern+="${pattern:+|}$s"
  done
  cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" -R "^($pattern)\$" ${ctest_repeat[@]+"${ctest_repeat[@]}"}
}

# No debug information in the sanitizer builds: their reports name functions
# from the symbol table, and the builds are a fifth of CI's time.
sanitized=(-DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -g0")
asan_build=(-DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS_SANITIZE=-O0 -g0")
# Third-party leak reports (none needed so far) would go in fuzz/lsan.supp.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Seconds per stage, for keeping an eye on the total.
stage_done() { echo "test: stage $1 done after ${SECONDS}s in total"; }

if [[ ${QF_TEST_PLAIN:-1} == 1 || ${QF_TEST_ASAN:-1} == 1 || ${QF_TEST_TSAN:-1} == 1 ]]; then
  install_redis
fi

if [[ ${QF_TEST_PLAIN:-1} == 1 ]]; then
  cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUILLFEN_BUILD_TESTS=ON >/dev/null
  cmake --build build/test -j"$jobs"
  ctest --test-dir build/test --output-on-failure -j"$jobs"
  stage_done plain
fi

if [[ ${QF_TEST_PACKAGE:-1} == 1 ]]; then
  cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUILLFEN_BUILD_TESTS=ON >/dev/null
  cmake --build build/test -j"$jobs" --target quillfen
  bash scripts/package_check.sh build/test
  stage_done package
fi

if [[ ${QF_TEST_CLIENTS:-1} == 1 ]]; then
  cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUILLFEN_BUILD_TESTS=ON >/dev/null
  cmake --build build/test -j"$jobs" --target quillfen
  bash tests/clients/run.sh build/test/quillfen build/clients
  stage_done clients
fi

if [[ ${QF_TEST_BROWSER:-1} == 1 ]]; then
  cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUILLFEN_BUILD_TESTS=ON >/dev/null
  cmake --build build/test -j"$jobs" --target quillfen
  bash tests/browser/run.sh build/test/quillfen build/browser
  stage_done browser
fi

if [[ ${QF_TEST_AGENTS:-1} == 1 ]]; then
  cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUILLFEN_BUILD_TESTS=ON >/dev/null
  cmake --build build/test -j"$jobs" --target quillfen
  bash tests/agents/run.sh build/test/quillfen build/agents
  stage_done agents
fi

if [[ ${QF_TEST_ASAN:-1} == 1 ]]; then
  # A test that times its peer (a client that stops reading, a stream that
  # must end within a bound) may miss on two loaded cores under ASan: a
  # failed suite runs once more. A memory error fails both runs.
  ctest_repeat=(--repeat until-pass:2)
  run_suites build/test-asan "$asan_suites" "${asan_build[@]}" -DQUILLFEN_SANITIZE=address,undefined
  ctest_repeat=()
  stage_done asan
fi

if [[ ${QF_TEST_CHAOS:-1} == 1 ]]; then
  cmake -S . -B build/test-asan -DQUILLFEN_BUILD_TESTS=ON "${asan_build[@]}" -DQUILLFEN_SANITIZE=address,undefined \
    >/dev/null
  cmake --build build/test-asan -j"$jobs" --target quillfen
  python3 bench/chaos --duration 40 --binary build/test-asan/quillfen --sanitized
  stage_done chaos
fi

if [[ ${QF_TEST_TSAN:-1} == 1 ]]; then
  run_suites build/test-tsan "$tsan_suites" "${sanitized[@]}" -DQUILLFEN_SANITIZE=thread
  stage_done tsan
fi

if [[ ${QF_TEST_FUZZ:-1} == 1 ]]; then
  install_clang
  cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-14 "${sanitized[@]}" -DQUILLFEN_BUILD_TESTS=OFF \
    -DQUILLFEN_BUILD_FUZZ=ON -DQUILLFEN_SANITIZE=address,undefined >/dev/null
  targets=()
  for t in $fuzz_targets; do targets+=("fuzz_$t"); done
  cmake --build build/fuzz -j"$jobs" --target "${targets[@]}"
  for t in $fuzz_targets; do
    # New inputs go to a scratch directory; the committed seeds stay as they are.
    scratch=$(mktemp -d)
    echo "fuzz: $t for ${fuzz_seconds}s"
    status=0
    build/fuzz/fuzz/fuzz_$t -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 "$scratch" "fuzz/corpus/$t" >"$scratch.log" 2>&1 || status=$?
    if ((status != 0)); then
      tail -n 60 "$scratch.log"
      echo "fuzz: $t failed (status $status); the crashing input is in crash-* / timeout-* / leak-*"
      exit 1
    fi
    grep -E "^stat::number_of_executed_units" "$scratch.log" || true
    rm -rf "$scratch" "$scratch.log"
  done
fi
echo "test: all stages passed after ${SECONDS}s"
