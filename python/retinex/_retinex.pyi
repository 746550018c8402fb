"""Type hints of the compiled part of retinex."""

import os
from typing import Callable, Literal, Optional, TypedDict, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, "os.PathLike[str]"]
_Pixels = npt.NDArray[np.uint8]
_Progress = Optional[Callable[[int, int], object]]
_Format = Literal["png", "bmp", "jpg", "jpeg", "tif", "tiff", "webp"]  # in any case

class PictureError(OSError):
    """A file that could not be read as a picture; str() names the file and says why."""

    kind: Literal["missing", "unreadable", "not_a_file", "empty", "not_a_picture",
                  "unsupported", "corrupt", "too_large", "out_of_memory"]
    filename: str

class PictureWriteError(OSError):
    """A picture file that could not be written; no file is left, an older one is kept."""

    filename: str

class PictureWarning(UserWarning):
    """A picture that decoded only in part (a file cut short), shown as far as it decoded."""

class CancelledError(RuntimeError):
    """An enhancement stopped by its CancellationToken; its array or output is as before."""

class CancellationToken:
    """Stops the enhancements given it at their next pass, from any thread."""

    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    def is_cancelled(self) -> bool: ...
    def reset(self) -> None: ...

class FileResult(TypedDict):
    width: int
    height: int
    ms: int  # the enhancement's own time in milliseconds
    warning: Optional[str]  # the loader's, when the input decoded only in part

def enhance(pixels: _Pixels, iterations: int = 8, *, progress: _Progress = None,
            cancel: Optional[CancellationToken] = None) -> _Pixels:
    """Returns the enhanced copy of an (H, W, 3) uint8 RGB array (any strides).

    The bytes are those the command-line tool and the window give for the same picture and
    iteration count. The GIL is released while computing. ``progress(done, total)`` is called
    between passes on the calling thread (done rising to total); a cancelled ``cancel`` token
    stops the enhancement with CancelledError.

    Raises ValueError for a wrong dtype, shape or iteration count (a positive count) or a picture
    too large for the 24-bit buffer (2,147,483,647 bytes), OverflowError where the enhancement
    overflows (a channel whose maximum is 1), MemoryError when its working memory cannot be had.
    """

def enhance_(pixels: _Pixels, iterations: int = 8, *, progress: _Progress = None,
             cancel: Optional[CancellationToken] = None) -> None:
    """Enhances a writable C-contiguous (H, W, 3) uint8 RGB array in place, as enhance() would.
    The array is written only once the enhancement is complete: after any error it is as before.
    """

def load(path: _Path, *, max_pixels: Optional[int] = None) -> _Pixels:
    """Loads a picture file (BMP, JPEG, PNG, ...; the content decides) as an (H, W, 3) uint8 RGB
    array, through the same loader, limits and messages as the tool. Pictures of more than
    max_pixels pixels (default 500,000,000) are refused from their header. Raises PictureError; a
    picture that decoded only in part (a file cut short) comes with a PictureWarning."""

def save(path: _Path, pixels: _Pixels, format: Optional[_Format] = None,
         quality: int = 95) -> None:
    """Writes an (H, W, 3) uint8 RGB array (any strides) to a picture file, completely or not at
    all (a temporary file beside it, renamed into place). The format is ``format`` or the name's
    extension (.png, .bmp, .jpg, .jpeg, .tif, .tiff, .webp); ``quality`` (1..100) is JPEG's and
    WebP's (100: lossless). Raises ValueError for a
    format, quality or size it cannot write and PictureWriteError when the file cannot be
    written."""

def enhance_file(input: _Path, output: _Path, iterations: int = 8,
                 format: Optional[_Format] = None, quality: int = 95, *,
                 max_pixels: Optional[int] = None, progress: _Progress = None,
                 cancel: Optional[CancellationToken] = None) -> FileResult:
    """Loads, enhances and writes one picture file as the command-line tool does (the same bytes),
    with the GIL released throughout. Errors say what failed as the tool's lines do; the output
    is never the input under any name (ValueError)."""
