from ._retinex import CancellationToken as CancellationToken
from ._retinex import CancelledError as CancelledError
from ._retinex import FileResult as FileResult
from ._retinex import PictureError as PictureError
from ._retinex import PictureWarning as PictureWarning
from ._retinex import PictureWriteError as PictureWriteError
from ._retinex import enhance as enhance
from ._retinex import enhance_ as enhance_
from ._retinex import enhance_file as enhance_file
from ._retinex import load as load
from ._retinex import save as save

__all__ = ["CancellationToken", "CancelledError", "PictureError", "PictureWarning",
           "PictureWriteError", "enhance",
           "enhance_", "enhance_file", "load", "save"]
