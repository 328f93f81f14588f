#!/usr/bin/env bash
# Checks the layering, sets up, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then each fuzz target for a
# short time.
set -euo pipefail
cd "$(dirname "$0")/.."
# Layering first: an include that points up fails the run before anything builds.
bash scripts/check_layers.sh
bash scripts/setup.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRISEL_SANITIZE=ON -DBRISEL_TESTS=ON -DBRISEL_BENCH=ON
ninja -C build-test
# Tests write only into their own temporary directories: whatever a run
# adds to the source tree or changes there (the build directories are
# ignored) fails it.
tree_state() { git status --porcelain --untracked-files=all | LC_ALL=C sort; }
before=$(tree_state)
cd build-test
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$(nproc)" --timeout 300
cd ..
left=$(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(tree_state) | sed '/^$/d')
if [ -n "$left" ]; then
  echo "The test run left files in the source tree (a test wrote outside its temporary directory):" >&2
  printf '%s\n' "$left" >&2
  exit 1
fi
# A short run of every fuzz target (about 20 s each; skipped without clang).
bash scripts/fuzz.sh 20
