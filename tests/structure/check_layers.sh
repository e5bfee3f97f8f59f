#!/usr/bin/env bash
# Fails when a client source includes a file of a higher layer, or one feature
# includes another. Layers, low to high: platform and models, utils, storage,
# api, services, features, then the app root (router, corvane_app, main,
# automation). Usage: check_layers.sh CLIENT_DIR
set -euo pipefail
client="$(cd "${1:?client folder}" && pwd)"

layer() { # path relative to client/ → number
  case "$1" in
    core/platform/*|core/models/*) echo 0 ;;
    core/utils/*) echo 1 ;;
    core/storage/*) echo 2 ;;
    core/api/*) echo 3 ;;
    core/services/*) echo 4 ;;
    features/*) echo 5 ;;
    *) echo 6 ;;
  esac
}

bad=0
while IFS= read -r -d '' file; do
  rel="${file#"$client"/}"
  from=$(layer "$rel")
  dir=$(dirname "$file")
  while IFS= read -r inc; do
    target=""
    for base in "$dir" "$client"; do
      if [ -f "$base/$inc" ]; then target=$(realpath -m "$base/$inc"); break; fi
    done
    [ -n "$target" ] || continue          # generated or outside the client
    case "$target" in "$client"/*) ;; *) continue ;; esac
    trel="${target#"$client"/}"
    to=$(layer "$trel")
    if [ "$to" -gt "$from" ]; then
      echo "upward include: $rel -> $trel"; bad=1
    fi
    if [ "$from" = 5 ] && [ "$to" = 5 ]; then
      a=$(echo "$rel" | cut -d/ -f2); b=$(echo "$trel" | cut -d/ -f2)
      if [ "$a" != "$b" ]; then echo "feature includes another feature: $rel -> $trel"; bad=1; fi
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$client" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

if [ "$bad" = 0 ]; then echo "layers: 1 passed, 0 failed"; else echo "layers: 0 passed, 1 failed"; fi
exit "$bad"
