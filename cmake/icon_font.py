"""Cuts a colour emoji font down to the characters that the interface files use.

Usage: icon_font.py FONT OUTPUT STATIC_DIR

Writes OUTPUT as WOFF2 holding the glyphs of FONT for every character above ASCII found in
the files below STATIC_DIR (and what its layout tables build from them). ASCII stays out: the
font comes first in the page's font stacks and must not take digits or letters. The output
depends only on its inputs: the font's own timestamps are kept.
"""
import pathlib
import sys

from fontTools import subset
from fontTools.ttLib import TTFont


def used_characters(folder):
    characters = set()
    for path in sorted(pathlib.Path(folder).rglob('*')):
        if path.is_file():
            characters.update(ord(c) for c in path.read_text(encoding='utf-8') if ord(c) > 0x7f)
    return characters


def main(font_path, output, folder):
    font = TTFont(font_path, recalcTimestamp=False)
    mapped = font.getBestCmap()
    kept = sorted(c for c in used_characters(folder) if c in mapped)
    if not kept:
        sys.exit(f'{font_path} has none of the characters of {folder}')
    options = subset.Options()
    options.layout_features = ['*']
    options.flavor = 'woff2'
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=kept)
    subsetter.subset(font)
    font.flavor = 'woff2'
    temporary = pathlib.Path(output + '.part')
    font.save(temporary)
    temporary.replace(output)


if __name__ == '__main__':
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
