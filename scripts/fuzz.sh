#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang-14, AddressSanitizer
# and UndefinedBehaviorSanitizer into build-fuzz/, and runs them.
#
#   scripts/fuzz.sh build                  # build only
#   scripts/fuzz.sh run [SECONDS] [TARGET...]
#                                          # each target for SECONDS (default 60),
#                                          # one after the other
#   scripts/fuzz.sh runs COUNT [TARGET...] # each target for COUNT executions
#
# Targets: http_request soap_request ssdp_datagram gena_headers hls_playlist
# byte_range json_readers (all when none is named). Each run starts from the
# checked-in corpus tests/fuzz/corpus/<target>/ and keeps what it learns in
# build-fuzz/corpus/<target>/ (the checked-in corpus is never written). A
# crash is written as build-fuzz/crashes/<target>/crash-*; minimise it with
#   build-fuzz/tests/fuzz/fuzz_<target> -minimize_crash=1 -runs=100000 FILE
# and add it to the corpus with the fix, so the replay test keeps it fixed.
#
# Needs Debian's clang-14 and libclang-rt-14-dev:
#   sudo apt-get install clang-14 libclang-rt-14-dev
# MIRAVA_JOBS (default 2) bounds the build; FUZZ_ARGS adds libFuzzer flags.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build-fuzz"
all_targets=(http_request soap_request ssdp_datagram gena_headers hls_playlist byte_range json_readers)

if ! command -v clang++-14 >/dev/null; then
  echo "clang++-14 is missing: sudo apt-get install clang-14 libclang-rt-14-dev" >&2
  exit 1
fi

build_targets() {
  # Every layer is instrumented for coverage; only the targets link libFuzzer's main.
  # clang 14's function check cannot compile coroutines ("Cannot represent a
  # difference across sections"): it is the one check of -fsanitize=undefined left out.
  local flags="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
  flags+=" -fsanitize=fuzzer-no-link"
  flags+=" -fno-omit-frame-pointer -gline-tables-only"
  cmake -S "$here" -B "$build" -G Ninja -DMIRAVA_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  local names=()
  for t in "${all_targets[@]}"; do names+=("fuzz_$t"); done
  cmake --build "$build" -j "${MIRAVA_JOBS:-2}" --target "${names[@]}"
}

run_target() {  # run_target TARGET LIBFUZZER-LIMIT
  local target="$1" limit="$2"
  local corpus="$build/corpus/$target" crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  echo "== $target ($limit)"
  # Single process, no forks: the machine may be shared.
  ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/tests/fuzz/fuzz_$target" "$limit" -print_final_stats=1 -artifact_prefix="$crashes/" \
    -rss_limit_mb=2048 -timeout=10 ${FUZZ_ARGS:-} "$corpus" "$here/tests/fuzz/corpus/$target"
}

command="${1:-run}"
shift || true
case "$command" in
  build)
    build_targets
    ;;
  run|runs)
    if [ "$command" = run ]; then limit="-max_total_time=${1:-60}"; else limit="-runs=${1:?COUNT}"; fi
    shift || true
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
    build_targets
    for t in "${targets[@]}"; do run_target "$t" "$limit"; done
    ;;
  *)
    echo "usage: $0 build | run [SECONDS] [TARGET...] | runs COUNT [TARGET...]" >&2
    exit 2
    ;;
esac
