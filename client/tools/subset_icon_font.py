#!/usr/bin/env python3
"""Cuts a ligature icon font down to the icons the client's sources name.

    subset_icon_font.py IN.woff2 OUT.ttf SOURCE_DIR...

The full fonts hold over 2000 icons; loaded, each costs about a megabyte
(the font read into memory, its decompressed faces, the shaper's tables),
for the few dozen icons the client shows. An icon is kept when its name
appears as a string literal ("settings") in a QML, JavaScript or C++ file
under the source folders, so icons picked at run time are kept as long as
their names are written out somewhere. The result is a plain TrueType file,
which FreeType maps without unpacking.
"""

import pathlib
import re
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

LITERAL = re.compile(r'"([a-z0-9_]+)"')
SUFFIXES = {".qml", ".js", ".cpp", ".h"}


def names_in_sources(roots):
    names = set()
    for root in roots:
        for path in pathlib.Path(root).rglob("*"):
            if path.suffix in SUFFIXES and path.is_file():
                names.update(LITERAL.findall(path.read_text(encoding="utf-8", errors="replace")))
    return names


def ligature_subtables(font):
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            if lookup.LookupType == 7:  # extension
                table = table.ExtSubTable
            if hasattr(table, "ligatures"):
                yield table


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    source, target, roots = argv[1], argv[2], argv[3:]
    wanted = names_in_sources(roots)
    font = TTFont(source)
    cmap = font.getBestCmap()
    char_of = {glyph: chr(code) for code, glyph in cmap.items() if code < 128}

    # Only the ligatures of wanted names survive, so the subsetter's closure
    # over the letters does not bring every icon back.
    kept = set()
    for table in ligature_subtables(font):
        for first in list(table.ligatures):
            ligatures = []
            for ligature in table.ligatures[first]:
                parts = [first] + list(ligature.Component)
                if all(part in char_of for part in parts) and "".join(char_of[p] for p in parts) in wanted:
                    ligatures.append(ligature)
                    kept.add(ligature.LigGlyph)
            if ligatures:
                table.ligatures[first] = ligatures
            else:
                del table.ligatures[first]
    if not kept:
        sys.exit(f"subset_icon_font: no icon of {source} is named in the sources")

    options = subset.Options()
    options.layout_features = ["*"]
    options.flavor = None
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    letters = [code for code in cmap if code < 128]
    icons = [code for code, glyph in cmap.items() if glyph in kept]
    subsetter.populate(glyphs=sorted(kept), unicodes=letters + icons)
    subsetter.subset(font)
    pathlib.Path(target).parent.mkdir(parents=True, exist_ok=True)
    font.save(target)
    print(f"subset_icon_font: {len(kept)} icons of {pathlib.Path(source).name} kept")


if __name__ == "__main__":
    main(sys.argv)
