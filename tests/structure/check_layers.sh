#!/usr/bin/env bash
# Fails when a client source includes a file of a higher layer, or one feature
# includes another. Layers, low to high: platform and models, utils, storage,
# api, services, the widget kit (ui), features, then the app root (router,
# corvane_app, main, automation). QML has no includes: it must stay out of
# core/, and the kit's QML must name no type that a feature defines.
# Usage: check_layers.sh CLIENT_DIR
set -euo pipefail
client="$(cd "${1:?client folder}" && pwd)"

layer() { # path relative to client/ → number
  case "$1" in
    core/platform/*|core/models/*) echo 0 ;;
    core/utils/*) echo 1 ;;
    core/storage/*) echo 2 ;;
    core/api/*) echo 3 ;;
    core/services/*) echo 4 ;;
    ui/*) echo 5 ;;
    features/*) echo 6 ;;
    *) echo 7 ;;
  esac
}
feature_layer=6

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
    if [ "$from" = "$feature_layer" ] && [ "$to" = "$feature_layer" ]; then
      a=$(echo "$rel" | cut -d/ -f2); b=$(echo "$trel" | cut -d/ -f2)
      if [ "$a" != "$b" ]; then echo "feature includes another feature: $rel -> $trel"; bad=1; fi
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$client" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

# core/ is C++ only: screens and the kit live above it.
while IFS= read -r -d '' file; do
  echo "QML in the C++ core: ${file#"$client"/}"; bad=1
done < <(find "$client/core" -type f -name '*.qml' -print0)

# The types features define for QML: their QML files and their C++ elements.
feature_types=$( {
  find "$client/features" -type f -name '[A-Z]*.qml' -exec basename {} .qml \;
  grep -rhoE 'QML_NAMED_ELEMENT\([A-Za-z_]+\)' "$client/features" --include='*.h' | sed 's/.*(\(.*\))/\1/'
  grep -rlE '^[[:space:]]*QML_ELEMENT' "$client/features" --include='*.h' \
    | xargs -r sed -n 's/^class \([A-Za-z_]*\) : public.*/\1/p'
} | sort -u)
if [ -d "$client/ui" ]; then
  while IFS= read -r -d '' file; do
    for type in $feature_types; do
      # Comments may name a screen; code may not.
      if sed 's|//.*||' "$file" | grep -qw "$type"; then
        echo "the kit uses a feature's type: ${file#"$client"/} -> $type"; bad=1
      fi
    done
  done < <(find "$client/ui" -type f -name '*.qml' -print0)
fi

if [ "$bad" = 0 ]; then echo "layers: 1 passed, 0 failed"; else echo "layers: 0 passed, 1 failed"; fi
exit "$bad"
