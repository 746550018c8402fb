"""Frankle-McCann Retinex colour-constancy enhancement on NumPy arrays and picture files.

The same engine as Retinex Workbench's window and its command-line tool ``retinex``: for the same
picture and iteration count the bytes are the same.

    >>> import retinex
    >>> pixels = retinex.load("photo.jpg")          # (H, W, 3) uint8, RGB
    >>> enhanced = retinex.enhance(pixels, iterations=8)
    >>> retinex.save("photo-enhanced.png", enhanced)

The enhancement releases the GIL while it computes, so threads enhance pictures in parallel.
For folders of pictures, on one machine or on a Dask cluster, see ``python3 -m retinex.batch``.
"""

from ._retinex import (
    CancellationToken,
    CancelledError,
    PictureError,
    PictureWarning,
    PictureWriteError,
    enhance,
    enhance_,
    enhance_file,
    load,
    save,
)

__all__ = [
    "CancellationToken",
    "CancelledError",
    "PictureError",
    "PictureWarning",
    "PictureWriteError",
    "enhance",
    "enhance_",
    "enhance_file",
    "load",
    "save",
]
