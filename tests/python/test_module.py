"""The module retinex: the same bytes as the tool, arrays of any layout, the errors, the GIL."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import retinex
from conftest import random_picture, run_tool, write_bmp

# Shapes with every row padding (widths 1, 2, 3 and 0 mod 4), a single pixel, a single row and
# column, and one large enough for several scales.
FIXTURE_SHAPES = [(1, 1), (1, 9), (13, 1), (7, 5), (16, 30), (31, 18), (96, 131)]
ITERATION_COUNTS = [1, 3, 8]


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fixtures")
    pictures = {}
    for index, (height, width) in enumerate(FIXTURE_SHAPES):
        pixels = random_picture(height, width, seed=index)
        path = write_bmp(str(folder / f"p{index}-{width}x{height}.bmp"), pixels)
        pictures[path] = pixels
    return pictures


@pytest.mark.parametrize("iterations", ITERATION_COUNTS)
def test_enhancement_gives_the_tools_bytes(fixtures, tool, tmp_path, iterations):
    run_tool(tool, "-n", str(iterations), "-f", "bmp", "-o", str(tmp_path), *fixtures)
    for path, pixels in fixtures.items():
        loaded = retinex.load(path)
        np.testing.assert_array_equal(loaded, pixels)  # the loader reads the BMP exactly
        by_tool = tmp_path / (os.path.splitext(os.path.basename(path))[0] + ".bmp")
        np.testing.assert_array_equal(retinex.enhance(loaded, iterations),
                                      retinex.load(str(by_tool)), err_msg=path)
        # The whole file through the module is the tool's file, byte for byte.
        mine = tmp_path / "mine.bmp"
        result = retinex.enhance_file(path, mine, iterations=iterations)
        assert (result["height"], result["width"]) == pixels.shape[:2]
        assert mine.read_bytes() == by_tool.read_bytes()


def test_any_strides_give_the_bytes_of_the_packed_copy():
    base = random_picture(40, 57, seed=7)
    wide = np.zeros((80, 57, 6), np.uint8)  # every other byte of a pixel row
    wide[::2, :, ::2] = base
    fortran = np.asfortranarray(base)
    views = {
        "upside down and mirrored": base[::-1, ::-1],
        "transposed": base.transpose(1, 0, 2),
        "every other column": base[:, ::2],
        "BGR reversed channels": base[:, :, ::-1],
        "interleaved in a larger array": wide[::2, :, ::2],
        "Fortran order": fortran,
        "a window of a larger picture": base[5:30, 11:50],
    }
    for name, view in views.items():
        before = view.copy()
        expected = retinex.enhance(np.ascontiguousarray(view), 5)
        got = retinex.enhance(view, 5)
        assert got.flags.c_contiguous and got.shape == view.shape, name
        np.testing.assert_array_equal(got, expected, err_msg=name)
        np.testing.assert_array_equal(view, before, err_msg=name)  # the input is never modified


def test_in_place_enhancement():
    pixels = random_picture(33, 47, seed=3)
    expected = retinex.enhance(pixels, 4)
    assert retinex.enhance_(pixels, 4) is None
    np.testing.assert_array_equal(pixels, expected)

    for name, array in {
        "read-only": np.frombuffer(random_picture(4, 5, 1).tobytes(), np.uint8).reshape(4, 5, 3),
        "not C-contiguous": random_picture(8, 10, 1)[:, ::2],
    }.items():
        before = array.copy()
        with pytest.raises(ValueError, match="read-only|C-contiguous"):
            retinex.enhance_(array)
        np.testing.assert_array_equal(array, before, err_msg=name)


@pytest.mark.parametrize("pixels, iterations, message", [
    (np.zeros((4, 4, 3), np.int16), 8, "dtype uint8, not int16"),
    (np.zeros((4, 4, 3), np.float32), 8, "dtype uint8"),
    (np.zeros((4, 4), np.uint8), 8, r"shape \(height, width, 3\), RGB, not \(4, 4\)"),
    (np.zeros((4, 4, 4), np.uint8), 8, r"not \(4, 4, 4\)"),
    (np.zeros((2, 4, 4, 3), np.uint8), 8, "shape"),
    (np.zeros((0, 4, 3), np.uint8), 8, "empty picture"),
    (np.zeros((4, 0, 3), np.uint8), 8, "empty picture"),
    (np.zeros((4, 4, 3), np.uint8), 0, "iterations must be a positive count"),
    (np.zeros((4, 4, 3), np.uint8), -3, "iterations must be a positive count"),
    (np.zeros((4, 4, 3), np.uint8), 2**31, "iterations must be a positive count"),
    # 3 * 30000 bytes a row (90000) times 23862 rows is beyond 2,147,483,647 bytes; the array
    # itself takes no memory.
    (np.broadcast_to(np.uint8(9), (23862, 30000, 3)), 8, "too large"),
])
def test_wrong_arrays_and_counts_are_value_errors(pixels, iterations, message):
    with pytest.raises(ValueError, match=message):
        retinex.enhance(pixels, iterations)


def test_an_overflowing_enhancement_is_an_overflow_error_and_leaves_the_array():
    # A channel whose maximum is 1 divides by ln 1 = 0: its lookup table leaves the single range.
    pixels = np.ones((6, 5, 3), np.uint8)
    pixels[0, 0] = (200, 1, 200)
    before = pixels.copy()
    with pytest.raises(OverflowError, match="maximum is 1"):
        retinex.enhance(pixels)
    with pytest.raises(OverflowError):
        retinex.enhance_(pixels)
    np.testing.assert_array_equal(pixels, before)


@pytest.mark.skipif(os.environ.get("RETINEX_SANITIZED") == "1",
                    reason="the sanitizer's allocator ends the process instead of failing")
def test_memory_that_cannot_be_had_is_a_memory_error():
    # In a child whose address space may grow by no more than 100 MB, a 4000 x 4000 picture
    # (48 MB in the buffer) gets its buffer but not the enhancement's working memory.
    script = textwrap.dedent("""
        import resource, re, numpy as np, retinex
        retinex.enhance(np.full((64, 64, 3), 9, np.uint8))  # the engine's threads are started
        pixels = np.full((4000, 4000, 3), 100, np.uint8)
        pixels[::7] = 200
        status = open("/proc/self/status").read()
        limit = int(re.search(r"VmSize:\\s*(\\d+) kB", status).group(1)) * 1024 + (100 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            retinex.enhance_(pixels)
        except MemoryError as e:
            print("MemoryError:", e)
            print("unchanged:", bool((pixels[1] == 100).all() and (pixels[0] == 200).all()))
    """)
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                               timeout=120)
    assert "MemoryError:" in completed.stdout, completed.stdout + completed.stderr
    assert "unchanged: True" in completed.stdout


def test_load_and_save_round_trip(tmp_path):
    pixels = random_picture(21, 34, seed=11)
    for name in ["a.png", "b.bmp", "c.PNG", "漢字 name.bmp"]:
        retinex.save(tmp_path / name, pixels)
        np.testing.assert_array_equal(retinex.load(str(tmp_path / name)), pixels, err_msg=name)
    # The format given wins over the name; a strided array is written as its pixels.
    retinex.save(tmp_path / "png-inside.bmp", pixels[::-1], format="png")
    assert (tmp_path / "png-inside.bmp").read_bytes()[:4] == b"\x89PNG"
    np.testing.assert_array_equal(retinex.load(tmp_path / "png-inside.bmp"), pixels[::-1])
    retinex.save(tmp_path / "d.jpg", pixels, quality=90)
    assert (tmp_path / "d.jpg").read_bytes()[:2] == b"\xff\xd8"
    assert retinex.load(tmp_path / "d.jpg").shape == pixels.shape


def test_save_refusals_leave_the_old_file(tmp_path):
    target = tmp_path / "kept.png"
    target.write_bytes(b"old bytes")
    cases = [
        (dict(pixels=np.broadcast_to(np.uint8(3), (1, 1_000_001, 3))), ValueError,
         "at most 1000000 pixels a side"),
        (dict(pixels=np.zeros((3, 3, 3), np.uint8), format="gif"), ValueError, "format must be"),
        (dict(pixels=np.zeros((3, 3, 3), np.uint8), quality=0), ValueError, "quality"),
        (dict(pixels=np.zeros((3, 3), np.uint8)), ValueError, "shape"),
    ]
    for arguments, error, message in cases:
        with pytest.raises(error, match=message):
            retinex.save(target, **arguments)
        assert target.read_bytes() == b"old bytes"
    with pytest.raises(ValueError, match="extension names no format"):
        retinex.save(tmp_path / "picture.gif", np.zeros((3, 3, 3), np.uint8))

    missing = tmp_path / "no such folder" / "x.png"
    with pytest.raises(retinex.PictureWriteError) as caught:
        retinex.save(missing, np.zeros((3, 3, 3), np.uint8))
    assert isinstance(caught.value, OSError)
    assert caught.value.filename == str(missing)
    assert "No such file or directory" in str(caught.value)
    assert os.listdir(tmp_path) == ["kept.png"]  # no temporary file left behind


def test_files_that_are_not_pictures_are_picture_errors(tmp_path):
    good = write_bmp(str(tmp_path / "good.bmp"), random_picture(20, 30, seed=1))
    data = open(good, "rb").read()
    (tmp_path / "empty.jpg").write_bytes(b"")
    (tmp_path / "text.bmp").write_text("not a picture at all\n")
    (tmp_path / "headers-only.bmp").write_bytes(data[:40])
    (tmp_path / "folder.bmp").mkdir()
    cases = {
        "missing.bmp": "missing",
        "folder.bmp": "not_a_file",
        "empty.jpg": "empty",
        "text.bmp": "not_a_picture",
        "headers-only.bmp": "corrupt",
    }
    for name, kind in cases.items():
        path = str(tmp_path / name)
        with pytest.raises(retinex.PictureError) as caught:
            retinex.load(path)
        error = caught.value
        assert isinstance(error, OSError)
        assert (error.kind, error.filename) == (kind, path), str(error)
        assert str(error).startswith(path + ": "), str(error)
        # enhance_file reports the same for its input, and writes nothing.
        with pytest.raises(retinex.PictureError, match=str(error).replace("(", r"\(")
                           .replace(")", r"\)")):
            retinex.enhance_file(path, tmp_path / "out.png")
        assert not (tmp_path / "out.png").exists()


def test_enhance_file_refuses_to_overwrite_its_input(tmp_path):
    path = write_bmp(str(tmp_path / "in.bmp"), random_picture(8, 8, seed=2))
    before = open(path, "rb").read()
    os.link(path, tmp_path / "other-name.bmp")
    for output in [path, str(tmp_path / "other-name.bmp")]:
        with pytest.raises(ValueError, match="same file as the input"):
            retinex.enhance_file(path, output, format="bmp")
    assert open(path, "rb").read() == before


def test_threads_enhance_at_the_same_time():
    # Each enhancement notes when its first and its last pass are reported. Were the GIL held
    # while computing, the second call could only begin after the first had returned.
    pixels = random_picture(300, 400, seed=5)
    expected = retinex.enhance(pixels)
    events = []
    results = {}
    start = threading.Barrier(2)

    def run(name):
        def progress(done, total):
            if done == 0 or done == total:
                events.append((name, "end" if done == total else "begin"))

        start.wait()
        results[name] = retinex.enhance(pixels, progress=progress)

    threads = [threading.Thread(target=run, args=(name,)) for name in ("a", "b")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in ("a", "b"):
        np.testing.assert_array_equal(results[name], expected)
    assert [kind for _, kind in events] == ["begin", "begin", "end", "end"], events


def test_progress_rises_to_its_total_and_changes_nothing():
    pixels = random_picture(50, 70, seed=4)
    calls = []
    result = retinex.enhance(pixels, 6, progress=lambda done, total: calls.append((done, total)))
    np.testing.assert_array_equal(result, retinex.enhance(pixels, 6))
    totals = {total for _, total in calls}
    assert len(totals) == 1 and calls[0][0] == 0 and calls[-1][0] == calls[-1][1]
    done = [d for d, _ in calls]
    assert done == sorted(done) and len(calls) > 2


def test_cancellation_raises_and_leaves_the_array(tmp_path):
    pixels = random_picture(60, 80, seed=6)
    before = pixels.copy()
    token = retinex.CancellationToken()
    token.cancel()
    assert token.is_cancelled()
    with pytest.raises(retinex.CancelledError):
        retinex.enhance_(pixels, cancel=token)
    np.testing.assert_array_equal(pixels, before)

    # Cancelled half-way, from the progress callback (as another thread would).
    token.reset()
    seen = []

    def progress(done, total):
        seen.append((done, total))
        if 2 * done >= total:
            token.cancel()

    with pytest.raises(retinex.CancelledError):
        retinex.enhance_(pixels, progress=progress, cancel=token)
    np.testing.assert_array_equal(pixels, before)
    assert 0 < seen[-1][0] < seen[-1][1]  # it stopped after the half-way report, before the end
    path = write_bmp(str(tmp_path / "in.bmp"), pixels)
    with pytest.raises(retinex.CancelledError):
        retinex.enhance_file(path, tmp_path / "out.png", cancel=token)
    assert not (tmp_path / "out.png").exists()

    token.reset()
    retinex.enhance_(pixels, cancel=token)
    np.testing.assert_array_equal(pixels, retinex.enhance(before))


def test_an_error_raised_by_the_progress_callback_reaches_the_caller(tmp_path):
    pixels = random_picture(40, 40, seed=8)
    before = pixels.copy()

    class Stop(Exception):
        pass

    def progress(done, total):
        if done > 0:
            raise Stop(f"stopped at {done} of {total}")

    with pytest.raises(Stop, match="stopped at"):
        retinex.enhance_(pixels, progress=progress)
    np.testing.assert_array_equal(pixels, before)
    with pytest.raises(Stop):
        retinex.enhance_file(write_bmp(str(tmp_path / "in.bmp"), pixels), tmp_path / "out.png",
                             progress=progress)
    assert not (tmp_path / "out.png").exists()
    with pytest.raises(TypeError, match="progress must be a callable"):
        retinex.enhance(pixels, progress=3)
    with pytest.raises(TypeError, match="CancellationToken"):
        retinex.enhance(pixels, cancel=True)


def test_partial_pictures_warn_and_limits_and_odd_names(tmp_path):
    pixels = random_picture(40, 30, seed=9)
    whole = open(write_bmp(str(tmp_path / "whole.bmp"), pixels), "rb").read()
    cut = tmp_path / "cut.bmp"
    cut.write_bytes(whole[: len(whole) // 2])
    with pytest.warns(retinex.PictureWarning) as warned:
        loaded = retinex.load(cut)
    assert str(cut) in str(warned[0].message)
    assert loaded.shape == pixels.shape  # shown as far as it decoded, at its full size
    np.testing.assert_array_equal(loaded[-10:], pixels[-10:])  # bottom-up: the last rows came
    result = retinex.enhance_file(cut, tmp_path / "cut.png")
    assert result["warning"] == str(warned[0].message)
    assert retinex.enhance_file(tmp_path / "whole.bmp", tmp_path / "w.png")["warning"] is None

    with pytest.raises(retinex.PictureError) as caught:
        retinex.load(tmp_path / "whole.bmp", max_pixels=40 * 30 - 1)
    assert caught.value.kind == "too_large"
    assert retinex.load(tmp_path / "whole.bmp", max_pixels=40 * 30).shape == pixels.shape
    with pytest.raises(ValueError, match="max_pixels"):
        retinex.load(tmp_path / "whole.bmp", max_pixels=0)

    # A name that is not UTF-8 comes back as the same bytes, in the message and the filename.
    odd = os.fsdecode(bytes(tmp_path / "x") + b"\xff\xfe.bmp")
    open(odd, "wb").write(b"not a picture")
    with pytest.raises(retinex.PictureError) as caught:
        retinex.load(odd)
    assert os.fsencode(caught.value.filename) == os.fsencode(odd)
    assert str(caught.value).startswith(odd)
    retinex.save(odd, pixels)
    np.testing.assert_array_equal(retinex.load(odd), pixels)
