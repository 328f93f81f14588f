#!/usr/bin/env bash
# Sets up, builds (Release) and runs the server in the demo start directory
# examples/demo (NNTP on 127.0.0.1:1119). Stop it with Ctrl-C or
# "build/brisel-ctl --dir examples/demo exit".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISEL_TESTS=OFF
ninja -C build brisel brisel-ctl
echo "Brisel demo: start directory examples/demo, NNTP on 127.0.0.1:1119."
echo "From another terminal here: build/brisel-ctl --dir examples/demo status"
echo "Stop with Ctrl-C or: build/brisel-ctl --dir examples/demo exit"
exec build/brisel --dir examples/demo
