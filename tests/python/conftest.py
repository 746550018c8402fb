"""Fixtures shared by the module's and the batch's tests: the tool, and BMP files written here
byte by byte (so the pixels a test expects are known without any decoder)."""

import os
import struct
import subprocess

import numpy as np
import pytest


def write_bmp(path, pixels):
    """Writes an (H, W, 3) uint8 RGB array as a 24-bit bottom-up BMP."""
    height, width, _ = pixels.shape
    stride = (3 * width + 3) // 4 * 4
    rows = bytearray()
    for y in range(height - 1, -1, -1):
        rows += pixels[y, :, ::-1].tobytes() + bytes(stride - 3 * width)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)
    return path


def random_picture(height, width, seed):
    """Noise over a smooth colour ramp, with one bright pixel so that no channel's maximum is
    below 2 (where the enhancement overflows) even in the smallest picture."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    ramp = np.stack([x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1),
                     (x + y) * 127 // max(width + height - 2, 1)], axis=-1)
    noise = rng.integers(-40, 41, (height, width, 3))
    pixels = np.clip(ramp + noise, 0, 255).astype(np.uint8)
    pixels[height // 2, width // 2] = (230, 180, 120)
    return pixels


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("RETINEX_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("RETINEX_TOOL does not name the built command-line tool")
    return path


def run_tool(tool, *arguments):
    completed = subprocess.run([tool, *arguments], capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    return completed
