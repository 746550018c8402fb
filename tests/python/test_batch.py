"""python3 -m retinex.batch on a local Dask cluster of two worker processes."""

import json
import os
import pty
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import retinex
from conftest import random_picture, run_tool, write_bmp

ITERATIONS = 3


# The package as this test imported it, for batches run from other folders.
PACKAGE_PATH = os.path.dirname(os.path.dirname(os.path.abspath(retinex.__file__)))


def run_batch(*arguments, env=None, timeout=240, workers=("--workers", "2"), cwd=None,
              terminal=False):
    """Runs a batch; with `terminal`, its stderr is a pseudo-terminal (stdout stays a pipe)."""
    command = [sys.executable, "-m", "retinex.batch", *workers, *arguments]
    environment = {**os.environ, "PYTHONPATH": PACKAGE_PATH, **(env or {})}
    if not terminal:
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout, cwd=cwd,
                              env=environment)
    controller, terminal_end = pty.openpty()
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=terminal_end, cwd=cwd,
                          env=environment) as process:
        os.close(terminal_end)
        shown = bytearray()
        reader = threading.Thread(target=lambda: _read_all(controller, shown))
        reader.start()
        stdout = process.communicate(timeout=timeout)[0]
        reader.join(timeout)
    os.close(controller)
    return subprocess.CompletedProcess(command, process.returncode, stdout.decode(),
                                       shown.decode().replace("\r\n", "\n"))


def _read_all(fd, into):
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the terminal's last writer has closed it
            return
        if not chunk:
            return
        into += chunk


def json_lines(completed):
    return {line["input"]: line for line in map(json.loads, completed.stdout.splitlines())}


def summary(completed):
    """The last line on stderr (after a progress bar's last clearing, on a terminal)."""
    return completed.stderr.strip().splitlines()[-1].split("\x1b[K")[-1]


@pytest.fixture()
def folder(tmp_path):
    """photos/ with pictures at three depths, a file that is no picture (ignored, not being named
    like one) and a broken picture (named like one: it fails)."""
    photos = tmp_path / "photos"
    (photos / "sub" / "deeper").mkdir(parents=True)
    layout = ["a.bmp", "b.bmp", "sub/c.bmp", "sub/deeper/d.bmp", "sub/deeper/e.bmp"]
    for index, name in enumerate(layout):
        write_bmp(str(photos / name), random_picture(40 + 7 * index, 60 - 5 * index, seed=index))
    (photos / "notes.txt").write_text("not a picture")
    (photos / "sub" / "broken.bmp").write_bytes(b"BM" + bytes(20))
    return photos, layout


def expected_outputs(tool, photos, layout, tmp_path):
    """The tool's output for each picture of the layout, as bytes."""
    out = tmp_path / "by-tool"
    out.mkdir()
    expected = {}
    for name in layout:
        target = out / (name.replace("/", "_")[:-4] + ".bmp")
        run_tool(tool, "-n", str(ITERATIONS), str(photos / name), str(target))
        expected[name] = target.read_bytes()
    return expected


def test_a_folder_is_enhanced_resumed_and_forced(folder, tool, tmp_path):
    photos, layout = folder
    out = tmp_path / "out"
    expected = expected_outputs(tool, photos, layout, tmp_path)

    first = run_batch("--json", "-n", str(ITERATIONS), "-f", "bmp", "-o", str(out), str(photos))
    assert first.returncode == 1, first.stderr  # the broken picture fails, the others are done
    lines = json_lines(first)
    assert set(lines) == {str(photos / n) for n in layout} | {str(photos / "sub/broken.bmp")}
    for name in layout:
        line = lines[str(photos / name)]
        assert line["output"] == str(out / name), line
        assert (line["iterations"], line["width"], line["height"]) == (
            ITERATIONS, 60 - 5 * layout.index(name), 40 + 7 * layout.index(name))
        assert (out / name).read_bytes() == expected[name], name  # layout kept, bytes exact
    broken = lines[str(photos / "sub/broken.bmp")]
    assert "broken.bmp" in broken["error"] and set(broken) == {"input", "output", "error"}
    assert not (out / "sub" / "broken.bmp").exists()
    assert "broken.bmp" in first.stderr
    assert summary(first).startswith("retinex.batch: 5 done, 0 skipped, 1 failed")
    assert sorted(p.name for p in out.rglob("*")) == sorted(
        ["a.bmp", "b.bmp", "sub", "c.bmp", "deeper", "d.bmp", "e.bmp"])

    # A second run skips what is up to date; an input changed since is enhanced again.
    times = {name: (out / name).stat().st_mtime_ns for name in layout}
    changed = photos / "sub" / "c.bmp"
    write_bmp(str(changed), random_picture(20, 20, seed=99))
    os.utime(changed, ns=(times["sub/c.bmp"] + 10**9,) * 2)
    second = run_batch("--json", "-n", str(ITERATIONS), "-f", "bmp", "-o", str(out), str(photos))
    assert second.returncode == 1
    lines = json_lines(second)
    assert summary(second).startswith("retinex.batch: 1 done, 4 skipped, 1 failed")
    assert lines[str(changed)]["width"] == 20
    for name in set(layout) - {"sub/c.bmp"}:
        assert lines[str(photos / name)]["skipped"], name
        assert (out / name).stat().st_mtime_ns == times[name], name
    np.testing.assert_array_equal(retinex.load(out / "sub/c.bmp"),
                                  retinex.enhance(retinex.load(changed), ITERATIONS))

    # --force does them all again; plain lines are the tool's; on a terminal a progress bar is
    # drawn (and cleared) on stderr.
    third = run_batch("--force", "-n", str(ITERATIONS), "-f", "bmp", "-o", str(out),
                      str(photos / "a.bmp"), str(photos / "sub"), terminal=True)
    assert third.returncode == 1
    assert summary(third).startswith("retinex.batch: 4 done, 0 skipped, 1 failed")
    assert re.match(rf"{re.escape(str(photos / 'a.bmp'))} -> {re.escape(str(out / 'a.bmp'))}: "
                    rf"60x40, {ITERATIONS} iterations, \d+ ms$", third.stdout.splitlines()[0])
    assert "\r\x1b[K[" + "." * 30 + "] 0/5 pictures" in third.stderr
    assert "] 5/5 pictures (0 skipped, 1 failed)" in third.stderr
    assert (out / "c.bmp").exists() and (out / "deeper" / "d.bmp").exists()  # below sub/


def test_a_worker_killed_mid_picture_is_replaced_and_its_picture_done(folder, tool, tmp_path):
    photos, layout = folder
    (photos / "sub" / "broken.bmp").unlink()
    out = tmp_path / "out"
    markers = tmp_path / "markers"
    markers.mkdir()
    expected = expected_outputs(tool, photos, layout, tmp_path)
    kill = [{"name": "b.bmp", "times": 1, "markers": str(markers)}]
    completed = run_batch("--json", "-n", str(ITERATIONS), "-f", "bmp", "-o", str(out),
                          str(photos), env={"RETINEX_BATCH_TEST_KILL": json.dumps(kill)})
    assert os.listdir(markers) == ["b.bmp.kill-0"]  # the worker enhancing b.bmp was killed
    assert completed.returncode == 0, completed.stderr
    assert summary(completed).startswith("retinex.batch: 5 done, 0 skipped, 0 failed")
    assert all("width" in line for line in json_lines(completed).values())
    # Every output complete and exact, and nothing else: no temporary file of a killed write.
    for name in layout:
        assert (out / name).read_bytes() == expected[name], name
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()) == sorted(layout)


def test_a_picture_that_kills_its_worker_twice_fails(folder, tmp_path):
    # Alone in its batch, so that no other picture's result is lost with the killed workers.
    photos, _ = folder
    markers = tmp_path / "markers"
    markers.mkdir()
    kill = [{"name": "c.bmp", "times": 3, "markers": str(markers)}]
    completed = run_batch("--json", "-o", str(tmp_path / "out"), str(photos / "sub" / "c.bmp"),
                          env={"RETINEX_BATCH_TEST_KILL": json.dumps(kill)})
    assert sorted(os.listdir(markers)) == ["c.bmp.kill-0", "c.bmp.kill-1"]  # not a third time
    assert completed.returncode == 1
    assert summary(completed).startswith("retinex.batch: 0 done, 0 skipped, 1 failed")
    lines = json_lines(completed)
    assert "its worker died while enhancing it, 2 times" in lines[str(photos / "sub/c.bmp")]["error"]
    assert os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize("arguments, message", [
    (["-n", "0"], "-n must be a positive count"),
    (["-f", "gif"], "invalid choice"),
    (["--workers", "0"], "--workers must be a positive count"),
    ([], "the following arguments are required: -o"),
])
def test_usage_errors(arguments, message, tmp_path):
    if "-o" not in message:
        arguments = [*arguments, "-o", str(tmp_path / "out")]
    completed = run_batch(*arguments, str(tmp_path))
    assert completed.returncode == 2
    assert message in completed.stderr


def test_two_inputs_for_one_output_are_refused_before_any_work(tmp_path):
    for name in ["x.bmp", "x.png"]:
        retinex.save(tmp_path / name, random_picture(5, 5, seed=1))
    completed = run_batch("-o", str(tmp_path / "out"), str(tmp_path / "x.bmp"),
                          str(tmp_path / "x.png"))
    assert completed.returncode == 2
    assert "would both be written to" in completed.stderr
    assert not (tmp_path / "out" / "x.png").exists()


def test_an_existing_cluster_gets_the_work_by_absolute_paths(tmp_path):
    # The cluster's worker runs in another folder than the batch, which names its inputs and
    # output relative to its own: only absolute paths reach the worker.
    from distributed import LocalCluster

    (tmp_path / "batch").mkdir()
    (tmp_path / "worker").mkdir()
    pixels = random_picture(24, 32, seed=21)
    retinex.save(tmp_path / "batch" / "in.png", pixels)
    here = os.getcwd()
    os.chdir(tmp_path / "worker")
    try:
        cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                               dashboard_address=None)
    finally:
        os.chdir(here)
    with cluster:
        completed = run_batch("--scheduler", cluster.scheduler_address, "-n", "2", "-o", "out",
                              "in.png", workers=(), cwd=tmp_path / "batch")
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.startswith("in.png -> out/in.png: 32x24, 2 iterations, ")
    np.testing.assert_array_equal(retinex.load(tmp_path / "batch" / "out" / "in.png"),
                                  retinex.enhance(pixels, 2))
    assert os.listdir(tmp_path / "worker") == []


def test_an_unreachable_scheduler_is_reported(tmp_path):
    retinex.save(tmp_path / "in.png", random_picture(4, 4, seed=1))
    completed = run_batch("--scheduler", "tcp://127.0.0.1:9", "-o", str(tmp_path / "out"),
                          str(tmp_path / "in.png"), workers=(),
                          env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"})
    assert completed.returncode == 1
    assert "cannot reach tcp://127.0.0.1:9" in completed.stderr


def test_lines_keep_odd_names_printable():
    from retinex import batch

    name = os.fsdecode(b"dir/\xff\xfe") + "\x1b[31mred\u202e.bmp"
    picture = batch.Picture(name, "out/x.png", "/" + name, "/out/x.png")
    line = json.loads(batch.json_line(picture, 8, {"error": name + ": not a picture"}))
    assert line["input"] == "dir/\ufffd\ufffd\x1b[31mred\u202e.bmp"
    assert batch.terminal_text(name + "\\") == "dir/\\xff\\xfe\\e[31mred\\u202e.bmp\\\\"
    assert batch.terminal_text("照片 1.png") == "照片 1.png"
