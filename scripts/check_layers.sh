#!/usr/bin/env bash
# Checks that every folder of src/ includes only from itself and from folders
# beneath it. The order below is the one docs/architecture.md explains; folders
# on one line are siblings and may not include each other.
#
#   scripts/check_layers.sh [ROOT]     (ROOT defaults to the repository)
#
# Prints every include that points up or sideways, with file and line, and
# exits 1 when there is one (2 for a folder of src/ that has no place here).
set -euo pipefail

LAYERS=(
  "platform"
  "foundation"
  "connections"
  "store"
  "traffic binaries"
  "posting"
  "upstream"
  "browser"
  "automation"
  "server"
  "app"
)

# Includes that still point up while their move is under way elsewhere:
# "file (relative to ROOT) -> folder". Each entry goes once its move landed;
# anything not listed here fails.
ALLOWED=(
)

root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
src="$root/src"
[[ -d "$src" ]] || { echo "check_layers: no src folder in $root" >&2; exit 2; }

declare -A rank
for i in "${!LAYERS[@]}"; do
  for f in ${LAYERS[$i]}; do rank[$f]=$i; done
done
declare -A allowed
for a in "${ALLOWED[@]}"; do allowed[$a]=1; done

status=0
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  if [[ -z "${rank[$folder]+x}" ]]; then
    echo "src/$folder: folder has no place in the layer order (scripts/check_layers.sh)"
    status=2
  fi
done
[[ $status -eq 0 ]] || exit $status

while IFS= read -r hit; do
  file="${hit%%:*}"
  rest="${hit#*:}"
  line="${rest%%:*}"
  text="${rest#*:}"
  rel="${file#"$root"/}"
  from="${rel#src/}"
  from="${from%%/*}"
  # #include "folder/name.h"; names without a folder are the file's own.
  [[ "$text" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"/]+)/ ]] || continue
  to="${BASH_REMATCH[1]}"
  [[ "$to" == "$from" ]] && continue
  if [[ -z "${rank[$to]+x}" ]]; then
    echo "$rel:$line: includes from unknown folder '$to'"
    status=1
    continue
  fi
  (( rank[$to] < rank[$from] )) && continue
  [[ -n "${allowed["$rel -> $to"]+x}" ]] && continue
  if (( rank[$to] == rank[$from] )); then kind="sideways"; else kind="upward"; fi
  echo "$rel:$line: $kind include $from -> $to: ${text#"${text%%[![:space:]]*}"}"
  status=1
done < <(grep -rnE --include='*.h' --include='*.cpp' --include='*.def' --include='*.inc' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src" | LC_ALL=C sort -t: -k1,1 -k2,2n)

exit $status
