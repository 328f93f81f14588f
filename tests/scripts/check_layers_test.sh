#!/usr/bin/env bash
# scripts/check_layers.sh on small fixture trees: what passes, and what fails
# with file and line.
#   tests/scripts/check_layers_test.sh [path/to/check_layers.sh]
set -uo pipefail
check="${1:-$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_layers.sh}"
work="$(mktemp -d /tmp/brisel-layers-XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0

# put FILE LINE... : writes the lines into FILE below the fixture's src/.
put() {
  local f="$work/tree/src/$1"
  shift
  mkdir -p "$(dirname "$f")"
  printf '%s\n' "$@" >"$f"
}

# expect NAME CODE PATTERN...: runs the check; the exit code must be CODE and
# every PATTERN a line of the output (none at all for CODE 0).
expect() {
  local name="$1" code="$2"
  shift 2
  local out rc
  out="$(bash "$check" "$work/tree" 2>&1)"
  rc=$?
  local ok=1
  [[ $rc -eq $code ]] || ok=0
  [[ $code -ne 0 || -z "$out" ]] || ok=0
  for p in "$@"; do grep -qxF -- "$p" <<<"$out" || ok=0; done
  if [[ $ok -eq 0 ]]; then
    echo "FAIL $name: exit $rc (wanted $code)"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

fresh() {
  rm -rf "$work/tree"
  put platform/loop.h '#pragma once' '#include <cstdint>'
  put foundation/log.cpp '#include "foundation/log.h"' '#include "platform/loop.h"' '#include "own.h"'
  put store/base.cpp '#include "foundation/log.h"' '#include "platform/files.h"'
  put server/mainloop.cpp '#include "upstream/hosts.h"' '#include "store/base.h"' '#include "automation/a.h"'
  put app/main.cpp '#include "server/mainloop.h"'
  # Not includes of a folder: a system header, a comment, a string.
  put upstream/hosts.cpp '#include <server/x.h>' '// #include "server/mainloop.h"' 'const char* k = "#include \"server/x.h\"";'
}

fresh
expect "downward and same-folder includes pass" 0

fresh
put platform/wsock.cpp '#include "platform/wsock.h"' '' '#include "server/mainloop.h"'
expect "an upward include fails with file and line" 1 \
  'src/platform/wsock.cpp:3: upward include platform -> server: #include "server/mainloop.h"'

fresh
put store/xover.cpp '#include "store/xover.h"' '  #  include "browser/browser.h"'
put binaries/decode.cpp '#include "server/mainloop.h"'
expect "every arrow is listed, indented directives too" 1 \
  'src/binaries/decode.cpp:1: upward include binaries -> server: #include "server/mainloop.h"' \
  'src/store/xover.cpp:2: upward include store -> browser: #  include "browser/browser.h"'

fresh
put traffic/traffic.cpp '#include "binaries/crc32.h"'
expect "siblings may not include each other" 1 \
  'src/traffic/traffic.cpp:1: sideways include traffic -> binaries: #include "binaries/crc32.h"'

fresh
put store/groups.h '#include "gadgets/thing.h"'
expect "an include from a folder outside the order fails" 1 \
  "src/store/groups.h:1: includes from unknown folder 'gadgets'"

fresh
put gadgets/thing.cpp '#include "platform/loop.h"'
expect "a folder of src/ outside the order fails" 2 \
  'src/gadgets: folder has no place in the layer order (scripts/check_layers.sh)'

if [[ $failures -ne 0 ]]; then
  echo "$failures case(s) failed"
  exit 1
fi
