#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for the
# given number of seconds, one after the other:
#   scripts/fuzz.sh [seconds per target, default 20] [target ...]
# Targets are the names of fuzz/*_fuzz.cpp without "_fuzz" (btree, nntp, ...).
# The checked-in seeds (fuzz/corpus/<target>/) are only read; what a run learns
# stays in build-fuzz/corpus/<target>/ for the next run. An input that makes a
# target fail is saved in fuzz/crashes/<target>/; the exit code is then 1.
# Without clang++ nothing is run and the exit code is 0.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
[ $# -gt 0 ] && shift
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, fuzzing skipped"
  exit 0
fi
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DBRISEL_FUZZ=ON -DBRISEL_TESTS=OFF -DBRISEL_BENCH=OFF "${launcher[@]}" >/dev/null
ninja -C build-fuzz fuzz_targets
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi
# The targets write files at every input: a memory file system, when there
# is one, keeps the disk out of it.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
status=0
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t"
  crashes="fuzz/crashes/$t"
  mkdir -p "$work" "$crashes" "fuzz/corpus/$t"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  echo "fuzz: $t for ${secs}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "build-fuzz/${t}_fuzz" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2560 -max_len=65536 \
      -artifact_prefix="$crashes/" -print_final_stats=1 "${dict[@]}" "$work" "fuzz/corpus/$t" \
      >"build-fuzz/$t.log" 2>&1; then
    echo "fuzz: $t FAILED, input saved in $crashes/ (log: build-fuzz/$t.log)"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|broken:)" "build-fuzz/$t.log" | head -5 || true
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "build-fuzz/$t.log" | tail -2 || true
done
exit $status
