"""Enhance many pictures on a Dask cluster: ``python3 -m retinex.batch``.

    python3 -m retinex.batch [--scheduler ADDRESS | --workers W] [-n N] [-f png|bmp|jpg|tif|webp]
                             [-q Q] [--max-pixels N] [--json] [--force] -o OUTDIR INPUT...

INPUTs are picture files or folders (searched recursively for picture files; the output keeps the
layout below each folder). Without ``--scheduler`` a local cluster with one worker process per core
is started; with ``--scheduler tcp://host:8786`` the work goes to an existing cluster whose workers
see the same files under the same absolute paths (a shared folder).

Each picture is one task that loads, enhances and writes it on a worker; only file names and a
small result travel through the scheduler. An output newer than its input is skipped unless
``--force``, so an interrupted batch resumes where it stopped. Outputs are written completely or
not at all. A worker that dies is replaced and its picture tried again; a picture that kills its
worker twice is reported as failed.

Exit status: 0 when every picture was enhanced or skipped, 1 when any failed, 2 for a usage error.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import signal
import sys
import time
from dataclasses import dataclass
from typing import Any, Iterable, Sequence, TextIO

import retinex

PROGRAM = "retinex.batch"

# Files taken from folders: the picture formats the loader reads. A file named on the command line
# is always taken, whatever its name (the loader decides by content).
PICTURE_EXTENSIONS = frozenset({".bmp", ".dib", ".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".gif",
                                ".pbm", ".pgm", ".ppm", ".tif", ".tiff", ".webp"})
FORMAT_EXTENSIONS = {"png": ".png", "bmp": ".bmp", "jpg": ".jpg", "tif": ".tif", "webp": ".webp"}

# A worker that dies while enhancing a picture is replaced and the picture given to another
# worker; when that one dies too, the picture is reported as failed.
ALLOWED_WORKER_DEATHS = 1

# Test-only: a JSON list of {"name": FILE NAME, "times": K, "markers": FOLDER}. The task enhancing
# an input of that file name kills its own worker process half-way through the enhancement, as
# long as fewer than K kills of it are recorded in FOLDER (one marker file each).
TEST_KILL_VARIABLE = "RETINEX_BATCH_TEST_KILL"


class UsageError(Exception):
    pass


@dataclass
class Picture:
    input: str  # as given (for the lines printed)
    output: str
    input_path: str  # absolute (for the workers)
    output_path: str


# ---------------------------------------------------------------------------------------------
# The task, run on a worker.


def _kill_hook(input_path: str):
    """The test-only kill hook for this input, or None."""
    spec = os.environ.get(TEST_KILL_VARIABLE)
    if not spec:
        return None
    name = os.path.basename(input_path)
    spec = next((s for s in json.loads(spec) if s["name"] == name), None)
    if spec is None:
        return None

    def progress(done: int, total: int) -> None:
        if 2 * done < total:
            return
        for k in range(int(spec["times"])):
            try:
                fd = os.open(os.path.join(spec["markers"], f"{name}.kill-{k}"),
                             os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                continue
            os.close(fd)
            os.kill(os.getpid(), signal.SIGKILL)

    return progress


def enhance_one(input_path: str, output_path: str, iterations: int, fmt: str,
                quality: int, max_pixels: int | None = None) -> dict[str, Any]:
    """Loads, enhances and writes one picture on this worker. Never raises for a picture that
    fails: the result says why ({"error": ...}); otherwise width, height, ms (and a warning when
    the input decoded only in part)."""
    try:
        os.makedirs(os.path.dirname(output_path), exist_ok=True)
    except OSError as e:
        return {"error": f"{input_path}: cannot be written to {output_path}: "
                         f"{e.strerror or e}"}
    try:
        options: dict[str, Any] = {}
        hook = _kill_hook(input_path)
        if hook is not None:
            options["progress"] = hook
        return retinex.enhance_file(input_path, output_path, iterations=iterations, format=fmt,
                                    quality=quality, max_pixels=max_pixels, **options)
    except MemoryError as e:
        return {"error": str(e) or f"{input_path}: not enough memory"}
    except Exception as e:  # every failure of one picture is that picture's result
        return {"error": str(e)}


# ---------------------------------------------------------------------------------------------
# The command line and the pictures it names.


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=f"python3 -m {PROGRAM}",
        description="Enhance picture files with the Frankle-McCann Retinex on a Dask cluster.",
    )
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="an existing Dask scheduler (tcp://host:8786); default: a local "
                             "cluster with one worker process per core")
    parser.add_argument("--workers", type=int, metavar="W",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("-n", "--iterations", type=int, default=8, metavar="N",
                        help="repetitions at each scale, a positive count (default 8)")
    parser.add_argument("-f", "--format", choices=sorted(FORMAT_EXTENSIONS), default="png",
                        help="output format (default png)")
    parser.add_argument("-q", "--quality", type=int, default=95, metavar="Q",
                        help="JPEG and WebP quality 1..100 (default 95; WebP at 100 is lossless)")
    parser.add_argument("--max-pixels", type=int, metavar="N",
                        help="refuse pictures of more pixels, from their header (default "
                             "500,000,000)")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object a line per picture: input, output, width, height, "
                             "iterations, ms, or error, or skipped")
    parser.add_argument("--force", action="store_true",
                        help="enhance again even where the output is newer than its input")
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR",
                        help="folder for the outputs (made when missing)")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="picture files or folders")
    arguments = parser.parse_args(argv)
    if not 1 <= arguments.iterations <= 2**31 - 1:
        parser.error(f"-n must be a positive count, not {arguments.iterations}")
    if arguments.workers is not None and arguments.workers < 1:
        parser.error(f"--workers must be a positive count, not {arguments.workers}")
    if arguments.workers is not None and arguments.scheduler:
        parser.error("--workers sizes the local cluster; it does not apply with --scheduler")
    if arguments.max_pixels is not None and arguments.max_pixels < 1:
        parser.error(f"--max-pixels must be a positive count, not {arguments.max_pixels}")
    if not 1 <= arguments.quality <= 100:
        parser.error(f"-q must be from 1 to 100, not {arguments.quality}")
    return arguments


def _is_picture_name(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in PICTURE_EXTENSIONS and not name.startswith(".")


def collect_pictures(inputs: Iterable[str], outdir: str, fmt: str) -> list[Picture]:
    """The pictures the INPUTs name, in order: each file as given, each folder's picture files
    sorted, recursively (never inside OUTDIR). Raises UsageError when two inputs would be written
    to the same output."""
    extension = FORMAT_EXTENSIONS[fmt]
    outdir_path = os.path.abspath(outdir)
    pictures: list[Picture] = []
    writers: dict[str, str] = {}

    def add(input_name: str, relative_output: str) -> None:
        stem = os.path.splitext(relative_output)[0]
        if not os.path.basename(stem):
            raise UsageError(f"{input_name}: no file name to name the output after")
        output = os.path.join(outdir, stem + extension)
        output_path = os.path.normpath(os.path.join(outdir_path, stem + extension))
        earlier = writers.setdefault(output_path, input_name)
        if earlier != input_name:
            raise UsageError(f"{earlier} and {input_name} would both be written to {output}")
        pictures.append(Picture(input_name, output, os.path.abspath(input_name), output_path))

    for given in inputs:
        if not os.path.isdir(given):
            add(given, os.path.basename(os.path.normpath(given)))
            continue
        root = os.path.abspath(given)
        for folder, subfolders, files in os.walk(root):
            subfolders[:] = sorted(
                d for d in subfolders
                if not d.startswith(".") and os.path.join(folder, d) != outdir_path)
            for name in sorted(files):
                if _is_picture_name(name):
                    relative = os.path.relpath(os.path.join(folder, name), root)
                    add(os.path.join(given, relative), relative)
    return pictures


def is_up_to_date(picture: Picture) -> bool:
    """The output exists and is newer than its input."""
    try:
        return os.stat(picture.output_path).st_mtime_ns > os.stat(picture.input_path).st_mtime_ns
    except OSError:
        return False


def is_the_input(picture: Picture) -> bool:
    """The output exists and is the input under another name (writing it would destroy it)."""
    try:
        return os.path.samefile(picture.output_path, picture.input_path)
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# What is printed.


def _json_text(text: str) -> str:
    """A path or message as the tool prints it in JSON: bytes that are not UTF-8 become U+FFFD."""
    return os.fsencode(text).decode("utf-8", "replace")


# Bidirectional controls, which would reorder what a terminal shows.
_BIDI_CONTROLS = frozenset([0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)])


def terminal_text(text: str) -> str:
    """A path or message made safe to print on a terminal, as the tool does: control characters,
    bidirectional controls and bytes that are not UTF-8 (file names may hold any bytes) become
    escapes (\\n, \\r, \\t, \\e, \\xHH, \\uXXXX), a backslash is doubled; the rest stays."""
    out = []
    for character in text:
        code = ord(character)
        if character == "\\":
            out.append("\\\\")
        elif character in "\n\r\t\x1b":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t", "\x1b": "\\e"}[character])
        elif 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8, as os.fsdecode keeps it
            out.append(f"\\x{code - 0xDC00:02x}")
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\x{code:02x}")
        elif 0x80 <= code <= 0x9F or code in _BIDI_CONTROLS:
            out.append(f"\\u{code:04x}")
        else:
            out.append(character)
    return "".join(out)


def json_line(picture: Picture, iterations: int, result: dict[str, Any]) -> str:
    line: dict[str, Any] = {"input": _json_text(picture.input),
                            "output": _json_text(picture.output)}
    if "error" in result:
        line["error"] = _json_text(result["error"])
    elif "skipped" in result:
        line["skipped"] = result["skipped"]
    else:
        line.update(width=result["width"], height=result["height"], iterations=iterations,
                    ms=result["ms"])
        if result.get("warning"):
            line["warning"] = _json_text(result["warning"])
    return json.dumps(line, ensure_ascii=False, separators=(",", ":")).replace("\x7f", "\\u007f")


def success_line(picture: Picture, iterations: int, result: dict[str, Any]) -> str:
    return (f"{terminal_text(picture.input)} -> {terminal_text(picture.output)}: "
            f"{result['width']}x{result['height']}, {iterations} iterations, {result['ms']} ms")


class ProgressBar:
    """A bar on the terminal's stderr, redrawn in place."""

    def __init__(self, total: int, stream: TextIO):
        self.total = total
        self.stream = stream
        self.enabled = total > 0 and stream.isatty()
        self.shown = False

    def show(self, done: int, skipped: int, failed: int) -> None:
        if not self.enabled:
            return
        width = 30
        filled = width * done // self.total if self.total else width
        self.stream.write(f"\r\033[K[{'#' * filled}{'.' * (width - filled)}] {done}/{self.total}"
                          f" pictures ({skipped} skipped, {failed} failed)")
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False


class Report:
    """Prints each picture's line in the order of the inputs, as soon as those before it are
    known, and counts done, skipped and failed."""

    def __init__(self, pictures: list[Picture], iterations: int, as_json: bool,
                 out: TextIO, err: TextIO):
        self.pictures = pictures
        self.iterations = iterations
        self.as_json = as_json
        self.out = out
        self.err = err
        self.results: list[dict[str, Any] | None] = [None] * len(pictures)
        self.next = 0
        self.done = self.skipped = self.failed = 0
        self.progress = ProgressBar(len(pictures), err)

    def record(self, index: int, result: dict[str, Any]) -> None:
        self.results[index] = result
        if "error" in result:
            self.failed += 1
        elif "skipped" in result:
            self.skipped += 1
        else:
            self.done += 1
        self.progress.clear()
        while self.next < len(self.pictures) and self.results[self.next] is not None:
            picture, ready = self.pictures[self.next], self.results[self.next]
            if "error" in ready:
                print(f"{PROGRAM}: {terminal_text(ready['error'])}", file=self.err)
            elif ready.get("warning"):
                print(f"{PROGRAM}: warning: {terminal_text(ready['warning'])}", file=self.err)
            if self.as_json:
                print(json_line(picture, self.iterations, ready), file=self.out)
            elif "error" not in ready and "skipped" not in ready:
                print(success_line(picture, self.iterations, ready), file=self.out)
            self.out.flush()
            self.err.flush()
            self.next += 1
        self.progress.show(self.done + self.skipped + self.failed, self.skipped, self.failed)

    def summary(self, seconds: float) -> str:
        return (f"{PROGRAM}: {self.done} done, {self.skipped} skipped, {self.failed} failed "
                f"({seconds:.1f} s)")


# ---------------------------------------------------------------------------------------------
# The cluster.


def _worker_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _quiet_dask_config() -> dict[str, Any]:
    return {
        "distributed.scheduler.allowed-failures": ALLOWED_WORKER_DEATHS,
        # A worker holds only the pictures it is enhancing, so a worker that dies takes the blame
        # for those alone, not for others waiting in its queue.
        "distributed.scheduler.worker-saturation": 1.0,
        "distributed.admin.tick.limit": "1h",
    }


def run_on_cluster(client, pictures: list[Picture], pending: list[int], arguments,
                   report: Report) -> None:
    from distributed import as_completed

    futures = {}
    for index in pending:
        picture = pictures[index]
        future = client.submit(enhance_one, picture.input_path, picture.output_path,
                               arguments.iterations, arguments.format, arguments.quality,
                               arguments.max_pixels, key=f"retinex-{index}-{os.urandom(6).hex()}", pure=False,
                               retries=1)
        futures[future] = index
    for future in as_completed(futures):
        index = futures[future]
        try:
            result = future.result()
        except Exception as e:  # the task never finished: its workers died (KilledWorker)
            name = type(e).__name__
            if name == "KilledWorker":
                why = ("its worker died while enhancing it, "
                       f"{ALLOWED_WORKER_DEATHS + 1} times")
            else:
                why = f"{name}: {e}"
            result = {"error": f"{pictures[index].input}: cannot be enhanced: {why}"}
        report.record(index, result)
        future.release()


def main(argv: Sequence[str] | None = None, out: TextIO | None = None,
         err: TextIO | None = None) -> int:
    out = out or sys.stdout
    err = err or sys.stderr
    arguments = parse_arguments(argv)
    started = time.monotonic()
    try:
        pictures = collect_pictures(arguments.inputs, arguments.output, arguments.format)
        os.makedirs(arguments.output, exist_ok=True)
    except UsageError as e:
        print(f"{PROGRAM}: {e}", file=err)
        return 2
    except OSError as e:
        print(f"{PROGRAM}: {arguments.output}: cannot make the folder: {e.strerror}", file=err)
        return 2

    report = Report(pictures, arguments.iterations, arguments.json, out, err)
    report.progress.show(0, 0, 0)
    pending: list[int] = []
    for index, picture in enumerate(pictures):
        if is_the_input(picture):
            report.record(index, {"error": f"{picture.input}: refused: the output "
                                           f"{picture.output} is the same file as the input, "
                                           "which would be destroyed"})
        elif not arguments.force and is_up_to_date(picture):
            report.record(index, {"skipped": "the output is newer than the input"})
        else:
            pending.append(index)

    if pending:
        try:
            run_pending(pictures, pending, arguments, report)
        except OSError as e:  # the scheduler cannot be reached
            report.progress.clear()
            where = arguments.scheduler or "the local cluster"
            print(f"{PROGRAM}: cannot reach {where}: {e}", file=err)
            return 1
        except KeyboardInterrupt:
            report.progress.clear()
            print(f"{report.summary(time.monotonic() - started)}; interrupted, "
                  f"{len(pictures) - report.next} not reported (a new run resumes)", file=err)
            return 130
    report.progress.clear()
    print(report.summary(time.monotonic() - started), file=err)
    return 1 if report.failed else 0


def _quiet_cluster_logs() -> None:
    """Every picture's outcome is reported in its own line (a dying worker too), so the cluster's
    own log lines (a worker restarted, a result fetched again) would only clutter the output: this
    process's and, through the environment, the local workers'."""
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


def run_pending(pictures: list[Picture], pending: list[int], arguments, report: Report) -> None:
    _quiet_cluster_logs()
    import dask
    from distributed import Client, LocalCluster

    with dask.config.set(_quiet_dask_config()):
        if arguments.scheduler:
            # Dask's connect timeout (30 s unless DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT says).
            client = Client(arguments.scheduler,
                            timeout=dask.config.get("distributed.comm.timeouts.connect"))
            cluster = None
        else:
            workers = min(arguments.workers or _worker_count(), len(pending))
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                   dashboard_address=None)
            client = Client(cluster)
        try:
            run_on_cluster(client, pictures, pending, arguments, report)
        finally:
            # Every result is in by now (or the batch is being interrupted): a cluster that is
            # slow or clumsy to shut down (as after a worker died) changes no outcome.
            for closing in (client, cluster):
                try:
                    if closing is not None:
                        closing.close()
                except Exception:
                    pass


if __name__ == "__main__":
    # The task must be pickled as retinex.batch.enhance_one (which every worker imports), not as
    # a function of __main__.
    from retinex import batch

    sys.exit(batch.main())
