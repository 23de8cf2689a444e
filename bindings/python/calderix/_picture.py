"""A frame's picture for notebooks: each map in false colour with its sensor's name and its colour
scale, labelled in the maps' unit, side by side on a neutral ground.

The ground is a grey that the palette never shows (it runs from black through violet, red, orange
and yellow to white), so that room beside a smaller map cannot be read as a cold area. Text is
drawn with a small bitmap font of the package's own: no imaging library is needed.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

#: The ground behind and between the maps: a grey far from every colour of the palette.
GROUND = (128, 128, 128)
#: The colour of the text.
INK = (255, 255, 255)
# The text's size: each pixel of the font a square of this many.
SCALE = 2
# Room around and between the parts, in pixels.
MARGIN = 6
# The colour scale's height.
BAR = 12

# A 5 x 7 font: each glyph seven rows of five, "#" inked. What it lacks is drawn as a box.
_GLYPHS: Dict[str, Tuple[str, ...]] = {
    "0": (" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "),
    "1": ("  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "),
    "2": (" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"),
    "3": ("#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "),
    "4": ("   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "),
    "5": ("#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "),
    "6": ("  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "),
    "7": ("#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "),
    "8": (" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "),
    "9": (" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "),
    ".": ("     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "),
    ",": ("     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "),
    "-": ("     ", "     ", "     ", "#####", "     ", "     ", "     "),
    "+": ("     ", "  #  ", "  #  ", "#####", "  #  ", "  #  ", "     "),
    "(": ("   # ", "  #  ", " #   ", " #   ", " #   ", "  #  ", "   # "),
    ")": (" #   ", "  #  ", "   # ", "   # ", "   # ", "  #  ", " #   "),
    "/": ("     ", "    #", "   # ", "  #  ", " #   ", "#    ", "     "),
    " ": ("     ",) * 7,
    "\u00b0": (" ##  ", "#  # ", "#  # ", " ##  ", "     ", "     ", "     "),
    "a": ("     ", "     ", " ### ", "    #", " ####", "#   #", " ####"),
    "b": ("#    ", "#    ", "#### ", "#   #", "#   #", "#   #", "#### "),
    "c": ("     ", "     ", " ####", "#    ", "#    ", "#    ", " ####"),
    "d": ("    #", "    #", " ####", "#   #", "#   #", "#   #", " ####"),
    "e": ("     ", "     ", " ### ", "#   #", "#####", "#    ", " ####"),
    "f": ("  ## ", " #   ", "#### ", " #   ", " #   ", " #   ", " #   "),
    "g": ("     ", " ####", "#   #", "#   #", " ####", "    #", " ### "),
    "h": ("#    ", "#    ", "#### ", "#   #", "#   #", "#   #", "#   #"),
    "i": ("  #  ", "     ", " ##  ", "  #  ", "  #  ", "  #  ", " ### "),
    "j": ("   # ", "     ", "  ## ", "   # ", "   # ", "#  # ", " ##  "),
    "k": ("#    ", "#    ", "#  # ", "# #  ", "##   ", "# #  ", "#  # "),
    "l": (" ##  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "),
    "m": ("     ", "     ", "## # ", "# # #", "# # #", "# # #", "# # #"),
    "n": ("     ", "     ", "#### ", "#   #", "#   #", "#   #", "#   #"),
    "o": ("     ", "     ", " ### ", "#   #", "#   #", "#   #", " ### "),
    "p": ("     ", "#### ", "#   #", "#   #", "#### ", "#    ", "#    "),
    "q": ("     ", " ####", "#   #", "#   #", " ####", "    #", "    #"),
    "r": ("     ", "     ", "# ## ", "##  #", "#    ", "#    ", "#    "),
    "s": ("     ", "     ", " ####", "#    ", " ### ", "    #", "#### "),
    "t": (" #   ", " #   ", "#### ", " #   ", " #   ", " #  #", "  ## "),
    "u": ("     ", "     ", "#   #", "#   #", "#   #", "#   #", " ####"),
    "v": ("     ", "     ", "#   #", "#   #", "#   #", " # # ", "  #  "),
    "w": ("     ", "     ", "#   #", "# # #", "# # #", "# # #", " # # "),
    "x": ("     ", "     ", "#   #", " # # ", "  #  ", " # # ", "#   #"),
    "y": ("     ", "#   #", "#   #", "#   #", " ####", "    #", " ### "),
    "z": ("     ", "     ", "#####", "   # ", "  #  ", " #   ", "#####"),
    "C": (" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "),
    "F": ("#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "),
    "K": ("#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"),
}
_BOX = ("#####", "#   #", "#   #", "#   #", "#   #", "#   #", "#####")


def lettering(text: str, scale: int = SCALE) -> np.ndarray:
    """A bool mask of ``text`` in the font, each glyph 5 x 7 pixels and one blank column after it,
    each pixel ``scale`` x ``scale``."""
    columns: List[np.ndarray] = []
    for character in text:
        glyph = _GLYPHS.get(character, _BOX)
        columns.append(np.array([[c == "#" for c in row] + [False] for row in glyph], dtype=bool))
    mask = np.concatenate(columns, axis=1) if columns else np.zeros((7, 0), dtype=bool)
    return mask.repeat(scale, axis=0).repeat(scale, axis=1)


def _number(value: float) -> str:
    return f"{value:.1f}" if np.isfinite(value) else "no value"


def _panel(name: str, temperatures: np.ndarray, unit: Optional[str], colour) -> np.ndarray:
    """One map: its name and size above it, its colour scale below, from its coldest pixel to its
    hottest, each end labelled, and the unit between them."""
    values = np.asarray(temperatures, dtype=np.float64)
    height, width = values.shape
    finite = values[np.isfinite(values)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (float("nan"), float("nan"))
    title = lettering(f"{name} {width}x{height}")
    ends = [lettering(_number(low)), lettering(_number(high))]
    middle = lettering(unit if unit else "unit unknown")
    labels_width = ends[0].shape[1] + middle.shape[1] + ends[1].shape[1] + 2 * MARGIN
    panel_width = max(width, title.shape[1], labels_width)
    text_height = title.shape[0]
    total = text_height + MARGIN + height + MARGIN + BAR + MARGIN // 2 + text_height
    panel = np.empty((total, panel_width, 3), dtype=np.uint8)
    panel[:] = GROUND

    def ink(mask: np.ndarray, top: int, left: int) -> None:
        panel[top:top + mask.shape[0], left:left + mask.shape[1]][mask] = INK

    ink(title, 0, 0)
    top = text_height + MARGIN
    picture = colour(values)
    picture[~np.isfinite(values)] = GROUND  # no temperature: no colour of the palette
    panel[top:top + height, :width] = picture
    top += height + MARGIN
    panel[top:top + BAR] = colour(np.linspace(0.0, 1.0, panel_width)[np.newaxis, :].repeat(BAR, axis=0))
    top += BAR + MARGIN // 2
    ink(ends[0], top, 0)
    ink(middle, top, (panel_width - middle.shape[1]) // 2)
    ink(ends[1], top, panel_width - ends[1].shape[1])
    return panel


def frame_picture(names: Sequence[str], maps: Sequence[np.ndarray], unit: Optional[str], colour) -> np.ndarray:
    """The maps' panels in a row, top-aligned, on the ground, with a margin around each."""
    panels = [_panel(name, m, unit, colour) for name, m in zip(names, maps)]
    height = max(p.shape[0] for p in panels) + 2 * MARGIN
    width = sum(p.shape[1] for p in panels) + MARGIN * (len(panels) + 1)
    row = np.empty((height, width, 3), dtype=np.uint8)
    row[:] = GROUND
    x = MARGIN
    for p in panels:
        row[MARGIN:MARGIN + p.shape[0], x:x + p.shape[1]] = p
        x += p.shape[1] + MARGIN
    return row
