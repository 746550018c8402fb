// retinex._retinex: the Frankle-McCann Retinex enhancement on NumPy arrays and picture files.
// Arrays are copied into a Cimage buffer, enhanced there with the GIL released, and copied out,
// so the bytes are those the tool and the window give for the same picture.

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <QImageReader>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "image/cimage.h"
#include "loader/picture_loader.h"
#include "platform/screen_metrics.h"
#include "retinex/enhancement_observer.h"
#include "python/array_pixels.h"
#include "python/picture_files.h"
#include "writer/output_format.h"

namespace py = pybind11;

namespace pyretinex {
namespace {

// Exception classes made once at import and kept for the life of the process.
PyObject* PictureErrorType = nullptr;
PyObject* PictureWriteErrorType = nullptr;
PyObject* CancelledErrorType = nullptr;
PyObject* PictureWarningType = nullptr;

const char* KindName(loader::PictureLoadError::Kind kind) {
  using Kind = loader::PictureLoadError::Kind;
  switch (kind) {
    case Kind::Missing: return "missing";
    case Kind::Unreadable: return "unreadable";
    case Kind::NotAFile: return "not_a_file";
    case Kind::Empty: return "empty";
    case Kind::NotAPicture: return "not_a_picture";
    case Kind::Unsupported: return "unsupported";
    case Kind::Corrupt: return "corrupt";
    case Kind::TooLarge: return "too_large";
    case Kind::OutOfMemory: return "out_of_memory";
  }
  return "unknown";
}

// A path, or a message naming one, as Python's file-system text: file names may hold any bytes,
// and those that are not UTF-8 are kept as surrogates (os.fsencode gives the bytes back).
py::object SystemText(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(decoded);
}

void Raise(PyObject* type, const std::string& message) {
  PyErr_SetObject(type, SystemText(message).ptr());
}

// Raises `type`(message) with its filename (and, for picture errors, its kind) set.
void RaiseWithFile(PyObject* type, const std::string& message, const std::string& path,
                   const char* kind) {
  py::object error = py::reinterpret_borrow<py::object>(type)(SystemText(message));
  error.attr("filename") = SystemText(path);
  if (kind != nullptr) error.attr("kind") = py::str(kind);
  PyErr_SetObject(type, error.ptr());
}

void TranslateExceptions(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const loader::PictureLoadError& e) {
    RaiseWithFile(PictureErrorType, e.what(), e.path(), KindName(e.kind()));
  } catch (const WriteError& e) {
    RaiseWithFile(PictureWriteErrorType, e.what(), e.path(), nullptr);
  } catch (const retinex::CancelledError& e) {
    Raise(CancelledErrorType, e.what());
  } catch (const retinex::OverflowError& e) {
    Raise(PyExc_OverflowError, e.what());
  } catch (const retinex::OutOfMemoryError& e) {
    Raise(PyExc_MemoryError, e.what());
  } catch (const std::invalid_argument& e) {
    Raise(PyExc_ValueError, e.what());  // messages of files name them
  }
}

// The array's layout after checking that it is an (H, W, 3) uint8 picture.
ArrayLayout LayoutOf(const py::array& pixels, bool writable) {
  if (!pixels.dtype().equal(py::dtype::of<std::uint8_t>())) {
    throw py::value_error("pixels must be an array of dtype uint8, not " +
                          std::string(py::str(pixels.dtype())));
  }
  if (pixels.ndim() != 3 || pixels.shape(2) != 3) {
    std::string shape = "(";
    for (py::ssize_t i = 0; i < pixels.ndim(); ++i) {
      shape += (i ? ", " : "") + std::to_string(pixels.shape(i));
    }
    shape += pixels.ndim() == 1 ? ",)" : ")";
    throw py::value_error("pixels must have the shape (height, width, 3), RGB, not " + shape);
  }
  if (writable && !pixels.writeable()) throw py::value_error("pixels is a read-only array");
  CheckBufferSize(pixels.shape(0), pixels.shape(1));
  ArrayLayout layout;
  layout.data = static_cast<std::uint8_t*>(const_cast<void*>(pixels.data()));
  layout.height = pixels.shape(0);
  layout.width = pixels.shape(1);
  layout.rowStep = pixels.strides(0);
  layout.columnStep = pixels.strides(1);
  layout.channelStep = pixels.strides(2);
  return layout;
}

std::int32_t CheckIterations(std::int64_t iterations) {
  if (iterations < 1 || iterations > std::numeric_limits<std::int32_t>::max()) {
    throw py::value_error("iterations must be a positive count up to 2147483647, not " +
                          std::to_string(iterations));
  }
  return static_cast<std::int32_t>(iterations);
}

int CheckQuality(int quality) {
  if (quality < 1 || quality > 100) {
    throw py::value_error("quality must be from 1 to 100, not " + std::to_string(quality));
  }
  return quality;
}

writer::OutputFormat FormatFor(const std::filesystem::path& path,
                               const std::optional<std::string>& format) {
  if (!format) return FormatOfPath(path.string());
  if (const auto named = writer::FormatFromName(*format)) return *named;
  throw py::value_error("format must be png, bmp, jpg (or jpeg), tif (or tiff) or webp, not \"" +
                        *format + "\"");
}

// Thrown through the engine when the progress callback raised; the Python error waits in
// `Observation` until the GIL is held again. Not a std::exception, so nothing on the way catches it.
struct CallbackRaised {};

// The observer of one enhancement called from Python: the progress callback (None or a callable
// taking done and total) called with the GIL taken, and the cancellation token (None or a
// CancellationToken). Lives on the calling thread's stack for the whole call.
class Observation {
 public:
  Observation(const py::object& progress, const py::object& cancel) {
    if (!cancel.is_none()) {
      if (!py::isinstance<retinex::CancellationToken>(cancel)) {
        throw py::type_error("cancel must be a retinex.CancellationToken, or None");
      }
      observer_.cancel = &cancel.cast<const retinex::CancellationToken&>();
    }
    if (!progress.is_none()) {
      if (!PyCallable_Check(progress.ptr())) {
        throw py::type_error("progress must be a callable taking (done, total), or None");
      }
      // A borrowed reference: the caller's argument keeps the callable alive for the call.
      observer_.progress = [this, callback = progress.ptr()](std::int64_t done,
                                                              std::int64_t total) {
        py::gil_scoped_acquire gil;
        PyObject* result = PyObject_CallFunction(callback, "LL", static_cast<long long>(done),
                                                 static_cast<long long>(total));
        if (result == nullptr) {
          PyErr_Fetch(&type_, &value_, &trace_);
          throw CallbackRaised{};
        }
        Py_DECREF(result);
      };
    }
  }
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  ~Observation() {
    if (type_ != nullptr) {  // never restored: the references are dropped with the GIL held
      py::gil_scoped_acquire gil;
      Py_XDECREF(type_);
      Py_XDECREF(value_);
      Py_XDECREF(trace_);
    }
  }

  const retinex::EnhancementObserver& Observer() const { return observer_; }

  // Runs `work` without the GIL; the progress callback's own error, if it raised one, is raised
  // again as it was.
  template <typename Work>
  auto WithoutGil(Work&& work) {
    try {
      py::gil_scoped_release released;
      return work();
    } catch (const CallbackRaised&) {
      PyErr_Restore(type_, value_, trace_);
      type_ = value_ = trace_ = nullptr;
      throw py::error_already_set();
    }
  }

 private:
  retinex::EnhancementObserver observer_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

// Enhances `image` with the fast engine (the GIL must be released by the caller).
std::int32_t Enhance(retinex::Cimage& image, std::int32_t iterations,
                     const Observation& observation) {
  return image.Frankle_Mccann_Retinex(iterations, retinex::RetinexEngine::Fast,
                                      observation.Observer());
}

py::array_t<std::uint8_t> NewPictureArray(std::int64_t height, std::int64_t width) {
  return py::array_t<std::uint8_t>({static_cast<py::ssize_t>(height),
                                    static_cast<py::ssize_t>(width), py::ssize_t{3}});
}

py::array_t<std::uint8_t> EnhanceCopy(const py::array& pixels, std::int64_t iterations,
                                      const py::object& progress, const py::object& cancel) {
  const std::int32_t count = CheckIterations(iterations);
  const ArrayLayout from = LayoutOf(pixels, false);
  Observation observation(progress, cancel);
  py::array_t<std::uint8_t> result = NewPictureArray(from.height, from.width);
  const ArrayLayout to = LayoutOf(result, true);
  observation.WithoutGil([&] {
    retinex::Cimage image;
    CopyIntoImage(from, image);
    Enhance(image, count, observation);
    CopyFromImage(image, to);
  });
  return result;
}

void EnhanceInPlace(const py::array& pixels, std::int64_t iterations, const py::object& progress,
                    const py::object& cancel) {
  const std::int32_t count = CheckIterations(iterations);
  const ArrayLayout layout = LayoutOf(pixels, true);
  if (!(pixels.flags() & py::array::c_style)) {
    throw py::value_error(
        "enhance_ works in place on a C-contiguous array only; use enhance() for this one");
  }
  Observation observation(progress, cancel);
  // Through the buffer: its rows are padded and its pixels blue, green, red. The array is written
  // only after a complete enhancement, so a failure or a cancellation leaves it as it was.
  observation.WithoutGil([&] {
    retinex::Cimage image;
    CopyIntoImage(layout, image);
    Enhance(image, count, observation);
    CopyFromImage(image, layout);
  });
}

// The loader's options for a pixel limit given from Python (None for the loader's default).
loader::LoadOptions LoadLimits(const std::optional<std::int64_t>& maxPixels) {
  loader::LoadOptions options;
  if (maxPixels) {
    if (*maxPixels < 1) {
      throw py::value_error("max_pixels must be a positive count, not " +
                            std::to_string(*maxPixels));
    }
    options.maxPixels = static_cast<std::uint64_t>(*maxPixels);
  }
  return options;
}

py::array_t<std::uint8_t> Load(const std::filesystem::path& path,
                               const std::optional<std::int64_t>& maxPixels) {
  const loader::LoadOptions options = LoadLimits(maxPixels);
  retinex::Cimage image;
  std::string warning;
  {
    py::gil_scoped_release released;
    warning = LoadIntoImage(path.string(), image, options);
  }
  // A picture that decoded only in part (a file cut short) is returned as far as it decoded, with
  // a PictureWarning saying so.
  if (!warning.empty()) {
    const py::object text = SystemText(warning);
    const py::object category = py::reinterpret_borrow<py::object>(PictureWarningType);
    py::module_::import("warnings").attr("warn")(text, category, 2);
  }
  py::array_t<std::uint8_t> result = NewPictureArray(image.Height(), image.Width());
  const ArrayLayout to = LayoutOf(result, true);
  {
    py::gil_scoped_release released;
    CopyFromImage(image, to);
  }
  return result;
}

void Save(const std::filesystem::path& path, const py::array& pixels,
          const std::optional<std::string>& format, int quality) {
  const writer::OutputFormat chosen = FormatFor(path, format);
  CheckQuality(quality);
  const ArrayLayout from = LayoutOf(pixels, false);
  py::gil_scoped_release released;
  retinex::Cimage image;
  CopyIntoImage(from, image);
  WriteImage(image, path, chosen, quality);
}

py::dict EnhanceFileToFile(const std::filesystem::path& input, const std::filesystem::path& output,
                           std::int64_t iterations, const std::optional<std::string>& format,
                           int quality, const std::optional<std::int64_t>& maxPixels,
                           const py::object& progress, const py::object& cancel) {
  FileJob job;
  job.maxPixels = LoadLimits(maxPixels).maxPixels;
  job.input = input.string();
  job.output = output.string();
  job.format = FormatFor(output, format);
  job.quality = CheckQuality(quality);
  const std::int32_t count = CheckIterations(iterations);
  Observation observation(progress, cancel);
  job.cancel = observation.Observer().cancel;
  const FileResult result = observation.WithoutGil([&] {
    return EnhanceFile(job, [&](retinex::Cimage& image) {
      return Enhance(image, count, observation);
    });
  });
  py::dict summary;
  summary["width"] = result.width;
  summary["height"] = result.height;
  summary["ms"] = result.ms;
  summary["warning"] = result.warning.empty() ? py::object(py::none()) : SystemText(result.warning);
  return summary;
}

}  // namespace
}  // namespace pyretinex

PYBIND11_MODULE(_retinex, m) {
  using namespace pyretinex;
  using namespace pybind11::literals;
  m.doc() = "The Frankle-McCann Retinex enhancement of Retinex Workbench (the compiled part).";

  // Qt's image reader plugins, and the objects Qt keeps for them until the process ends, are made
  // here on the importing thread. Made first on a thread that ends before the process (a Python
  // thread, a Dask worker's), they were freed twice at exit ("corrupted double-linked list").
  QImageReader::supportedImageFormats();

  // Pictures import at their own pixel size, as in the tool.
  platform::SetTwipsPerPixel(platform::kDefaultTwipsPerPixel, platform::kDefaultTwipsPerPixel);

  // The file errors are OSErrors whose str() is the whole message (an OSError with a filename
  // would print "[Errno None] None: 'file'"); `filename` still names the file.
  py::dict scope;
  py::exec(R"(
class PictureError(OSError):
    """A file that could not be read as a picture.

    str() names the file and says why; ``kind`` says the same in one word: "missing",
    "unreadable", "not_a_file", "empty", "not_a_picture", "unsupported", "corrupt", "too_large"
    or "out_of_memory"; ``filename`` is the file.
    """
    kind = None
    def __str__(self):
        return str(self.args[0]) if self.args else ""

class PictureWriteError(OSError):
    """A picture file that could not be written (no file is left behind, an older one stays as
    it was). str() names the file and gives the system's reason; ``filename`` is the file."""
    def __str__(self):
        return str(self.args[0]) if self.args else ""

class PictureWarning(UserWarning):
    """A picture that decoded only in part (a file cut short): it is shown as far as it decoded."""

class CancelledError(RuntimeError):
    """An enhancement stopped by its CancellationToken; its array or output is as before."""

for made in (PictureError, PictureWriteError, PictureWarning, CancelledError):
    made.__module__ = "retinex"
)", scope);
  py::object pictureError = scope["PictureError"];
  py::object writeError = scope["PictureWriteError"];
  py::object cancelledError = scope["CancelledError"];
  CancelledErrorType = cancelledError.release().ptr();
  PictureWarningType = py::object(scope["PictureWarning"]).release().ptr();
  m.add_object("PictureWarning", py::handle(PictureWarningType));
  m.add_object("CancelledError", py::handle(CancelledErrorType));
  PictureErrorType = pictureError.release().ptr();
  PictureWriteErrorType = writeError.release().ptr();
  m.add_object("PictureError", py::handle(PictureErrorType));
  m.add_object("PictureWriteError", py::handle(PictureWriteErrorType));
  py::register_exception_translator(&TranslateExceptions);

  py::class_<retinex::CancellationToken>(m, "CancellationToken", R"(
A flag that stops an enhancement running on another thread at its next pass: the call raises
CancelledError and leaves its array (or output file) as it was.)")
      .def(py::init<>())
      .def("cancel", &retinex::CancellationToken::Cancel, "Asks the enhancements using this "
           "token to stop (from any thread).")
      .def("is_cancelled", &retinex::CancellationToken::IsCancelled)
      .def("reset", &retinex::CancellationToken::Reset,
           "Clears the flag so that the token can serve the next enhancement.");

  m.def("enhance", &EnhanceCopy, "pixels"_a, "iterations"_a = 8, py::kw_only(),
        "progress"_a = py::none(), "cancel"_a = py::none(),
        R"(Returns the enhanced copy of an (H, W, 3) uint8 RGB array (any strides).

The bytes are those the command-line tool and the window give for the same picture and
iteration count. The GIL is released while computing. progress(done, total) is called between
passes on the calling thread (done rising to total); a cancelled `cancel` token stops the
enhancement with CancelledError.

Raises ValueError for a wrong dtype, shape or iteration count (a positive count) or a picture
too large for the 24-bit buffer (2,147,483,647 bytes), OverflowError where the enhancement
overflows (a channel whose maximum is 1), MemoryError when its working memory cannot be had.)");
  m.def("enhance_", &EnhanceInPlace, "pixels"_a, "iterations"_a = 8, py::kw_only(),
        "progress"_a = py::none(), "cancel"_a = py::none(),
        R"(Enhances a writable C-contiguous (H, W, 3) uint8 RGB array in place, as enhance()
would. The array is written only once the enhancement is complete: after any error it is as
before.)");
  m.def("load", &Load, "path"_a, py::kw_only(), "max_pixels"_a = py::none(),
        R"(Loads a picture file (BMP, JPEG, PNG, ...; the content decides) as an (H, W, 3) uint8
RGB array, through the same loader, limits and messages as the tool. Pictures of more than
max_pixels pixels (default 500,000,000) are refused from their header. Raises PictureError; a
picture that decoded only in part (a file cut short) comes with a PictureWarning.)");
  m.def("save", &Save, "path"_a, "pixels"_a, "format"_a = py::none(), "quality"_a = 95,
        R"(Writes an (H, W, 3) uint8 RGB array (any strides) to a picture file, completely or
not at all (a temporary file beside it, renamed into place). The format is `format` or the
name's extension (.png, .bmp, .jpg, .jpeg, .tif, .tiff, .webp); `quality` (1..100) is JPEG's
and WebP's (100: lossless). Raises ValueError for
a format, quality or size it cannot write and PictureWriteError when the file cannot be
written.)");
  m.def("enhance_file", &EnhanceFileToFile, "input"_a, "output"_a, "iterations"_a = 8,
        "format"_a = py::none(), "quality"_a = 95, py::kw_only(), "max_pixels"_a = py::none(),
        "progress"_a = py::none(), "cancel"_a = py::none(),
        R"(Loads, enhances and writes one picture file as the command-line tool does (the same
bytes), with the GIL released throughout. Returns {"width", "height", "ms", "warning"}. Errors
say what failed as the tool's lines do; the output is never the input under any name
(ValueError).)");
}
