// ombrin_lintra.utils.runstamp: environment snapshot and source commit hash for checkpoints.
// Loads without PyTorch: torch and the optional libraries are imported inside collect_env only.
#include "core/child_process.h"
#include "python/semantics.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace py = pybind11;
namespace ps = lintra::pysupport;
using namespace pybind11::literals;

namespace {

constexpr std::chrono::seconds kGitTimeout{5};
// git's standard error is only decoded, then dropped: a bound keeps a chatty one small.
constexpr std::size_t kGitErrorLimit = 1 << 20;
constexpr const char* kOptionalLibraries[] = {"timm", "numpy", "cv2", "shapely", "rasterio"};

// os.fsencode(text): the bytes a path argument becomes for exec.
std::string fs_bytes(py::handle text) {
  return ps::checked(PyUnicode_EncodeFSDefault(text.ptr())).cast<std::string>();
}

// Runs the child with the GIL released; a pending interrupt of the host (Ctrl-C) stops it and
// is raised here.
lintra::ChildResult run_interruptible(const std::vector<std::string>& argv) {
  try {
    py::gil_scoped_release released;
    return lintra::run_child(
        argv, kGitTimeout,
        [] {
          py::gil_scoped_acquire acquired;
          return PyErr_CheckSignals() != 0;  // leaves the raised error set
        },
        kGitErrorLimit);
  } catch (const lintra::ChildInterrupted&) {
    throw py::error_already_set();
  }
}

py::object git_sha_unguarded(py::module_ module, py::object root) {
  py::object path_type = module.attr("Path");
  py::object directory;
  if (!root.is_none() && ps::truth(root)) {
    directory = path_type(root);
  } else {
    directory = path_type(module.attr("__file__")).attr("resolve")().attr("parents")[py::int_(2)];
  }
  // The directory is only ever the argument of -C: it cannot change what runs.
  const std::vector<std::string> argv = {"git", "-C", fs_bytes(py::str(directory)),
                                         "rev-parse", "--short", "HEAD"};
  const lintra::ChildResult result = run_interruptible(argv);
  if (result.timed_out) return py::none();

  // Both streams are decoded as the host's text streams decode a child's output; text that
  // does not decode gives no hash. The exit status is not read, the error text is dropped.
  py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
  py::object text = py::bytes(result.out).attr("decode")(encoding);
  // Past the bound only the kept bytes are judged: a character cut there is not an error.
  py::object err_decoder = py::module_::import("codecs").attr("getincrementaldecoder")(encoding)();
  err_decoder.attr("decode")(py::bytes(result.err), "final"_a = !result.err_truncated);
  text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n").attr("strip")();
  if (!ps::truth(text)) return py::none();
  return text;
}

py::object git_sha(py::module_ module, py::object root) {
  try {
    return git_sha_unguarded(module, root);
  } catch (py::error_already_set& e) {
    // Ordinary errors give no hash; KeyboardInterrupt and SystemExit go on.
    if (e.matches(PyExc_Exception)) return py::none();
    throw;
  } catch (const std::exception&) {
    // git not found or not startable, an argument with a NUL byte.
    return py::none();
  }
}

// getattr(module, "__version__", "?"), other errors of the lookup passing through.
py::object version_of(py::handle library) {
  PyObject* v = PyObject_GetAttrString(library.ptr(), "__version__");
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::str("?");
}

void store_torch_block(py::dict& env) {
  py::module_ torch = py::module_::import("torch");
  env["torch"] = torch.attr("__version__");
  env["cuda"] = torch.attr("version").attr("cuda");
  env["cudnn"] = torch.attr("backends").attr("cudnn").attr("version")();
  py::object cuda = torch.attr("cuda");
  if (!ps::truth(cuda.attr("is_available")())) return;
  env["gpu"] = cuda.attr("get_device_name")(0);
  py::list parts;
  for (py::handle number : cuda.attr("get_device_capability")(0)) parts.append(py::str(number));
  env["capability"] = py::str(".").attr("join")(parts);
  py::object total = cuda.attr("get_device_properties")(0).attr("total_memory");
  py::object quotient = ps::checked(PyNumber_TrueDivide(total.ptr(), py::int_(1073741824).ptr()));
  // Python's round: the nearest multiple of 0.01, ties to the even digit.
  env["vram_gb"] = py::module_::import("builtins").attr("round")(quotient, 2);
}

py::dict collect_env(py::module_ module) {
  py::dict env;
  env["ombrin_lintra"] = module.attr("__version__");
  env["python"] = module.attr("sys").attr("version").attr("split")()[py::int_(0)];
  env["platform"] = module.attr("platform").attr("platform")();
  env["git"] = module.attr("git_sha")();

  try {
    store_torch_block(env);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    env["torch"] = py::str("unavailable: {}").format(e.value());
  }

  py::object import_module = py::module_::import("importlib").attr("import_module");
  for (const char* name : kOptionalLibraries) {
    try {
      env[name] = version_of(import_module(name));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      env[name] = py::none();
    }
  }
  return env;
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.doc() = "Environment snapshot and source commit hash, stored in checkpoints.";
  m.attr("platform") = py::module_::import("platform");
  m.attr("sys") = py::module_::import("sys");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("__version__") = py::module_::import("ombrin_lintra").attr("__version__");

  m.def(
      "git_sha", [m](py::object root) { return git_sha(m, root); }, "root"_a = py::none(),
      "Short commit hash of `root` (default: the directory holding the package) from\n"
      "`git rev-parse --short HEAD`, or None when git fails, times out or prints nothing.");
  m.def(
      "collect_env", [m]() { return collect_env(m); },
      "Snapshot of package, interpreter, platform, commit, PyTorch, CUDA device and library\n"
      "versions, in a fixed key order.");
}
