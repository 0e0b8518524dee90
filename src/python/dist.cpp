// ombrin_lintra.utils.dist: process-group set-up and collectives for one process per device.
#include "core/shard.h"
#include "python/support.h"

#include <vector>

namespace py = pybind11;
namespace ps = lintra::pysupport;
using namespace pybind11::literals;

namespace {

// Looked up at every call, so the caller's (and a test's) view of torch is the one used.
py::module_ torch_module() { return py::module_::import("torch"); }
py::module_ dist_module() { return py::module_::import("torch.distributed"); }
py::object cuda_module() { return torch_module().attr("cuda"); }

bool cuda_available() { return ps::truth(cuda_module().attr("is_available")()); }

// The default process group exists; is_initialized is asked only when the package is built in.
bool group_active() {
  py::module_ dist = dist_module();
  return ps::truth(dist.attr("is_available")()) && ps::truth(dist.attr("is_initialized")());
}

// Collectives of an NCCL group run on the current CUDA device, everything else on the CPU.
bool collectives_on_cuda() {
  return cuda_available() &&
         ps::compare(dist_module().attr("get_backend")(), Py_EQ, py::str("nccl"));
}

// DistInfo as a frozen dataclass: exact Python value-record behaviour (keyword and positional
// construction, FrozenInstanceError on assignment and deletion, field equality and hash, repr,
// pickling by qualified name), with the two derived properties added.
py::object define_dist_info(py::module_& m) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object field = dataclasses.attr("field");
  py::object int_type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  py::list fields;
  fields.append(py::make_tuple("rank", int_type, field("default"_a = 0)));
  fields.append(py::make_tuple("local_rank", int_type, field("default"_a = 0)));
  fields.append(py::make_tuple("world_size", int_type, field("default"_a = 1)));

  py::object property = py::module_::import("builtins").attr("property");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "DistInfo";
  ns["__doc__"] = "Place of this process in the run: global rank, rank on its machine, size.";
  ns["is_main"] = property(py::cpp_function(
      [](py::object self) { return py::bool_(ps::compare(self.attr("rank"), Py_EQ, py::int_(0))); },
      py::name("is_main"), "True for the process of global rank 0."));
  ns["enabled"] = property(py::cpp_function(
      [](py::object self) {
        return py::bool_(ps::compare(self.attr("world_size"), Py_GT, py::int_(1)));
      },
      py::name("enabled"), "True when more than one process takes part."));

  py::object cls = dataclasses.attr("make_dataclass")("DistInfo", fields, "namespace"_a = ns,
                                                      "frozen"_a = true);
  // Python 3.12's make_dataclass names the calling frame's module; pickling needs this one.
  cls.attr("__module__") = m.attr("__name__");
  m.attr("DistInfo") = cls;
  return cls;
}

// From PyTorch 2.4 the env:// rendezvous asks for a libuv TCP store unless told otherwise, and a
// build without libuv (Debian's) refuses that outright. Found by trying: a throwaway libuv
// server on a free loopback port. Older PyTorch has no use_libuv keyword (TypeError) and only
// the classic store, which needs nothing.
bool libuv_store_refused(py::module_& dist, py::object& timedelta) {
  try {
    dist.attr("TCPStore")("127.0.0.1", 0, 1, true, timedelta("seconds"_a = 10),
                          "wait_for_workers"_a = false, "use_libuv"_a = true);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError)) return false;
    if (e.matches(PyExc_RuntimeError)) return true;
    throw;
  }
  return false;
}

py::object setup_distributed(py::object dist_info, py::object timeout_s) {
  py::object environ = py::module_::import("os").attr("environ");
  py::int_ world = ps::to_int(environ.attr("get")("WORLD_SIZE", "1"));
  if (!ps::compare(world, Py_GT, py::int_(1))) return dist_info();

  py::int_ rank = ps::to_int(environ[py::str("RANK")]);
  py::int_ local_rank = ps::to_int(environ.attr("get")("LOCAL_RANK", rank));

  py::module_ dist = dist_module();
  if (!ps::truth(dist.attr("is_initialized")())) {
    const char* backend =
        cuda_available() && ps::truth(dist.attr("is_nccl_available")()) ? "nccl" : "gloo";
    if (cuda_available()) cuda_module().attr("set_device")(local_rank);
    py::object timedelta = py::module_::import("datetime").attr("timedelta");
    py::object timeout = timedelta("seconds"_a = timeout_s);
    if (libuv_store_refused(dist, timedelta)) {
      dist.attr("init_process_group")(backend, "init_method"_a = "env://?use_libuv=0",
                                      "timeout"_a = timeout);
    } else {
      dist.attr("init_process_group")(backend, "timeout"_a = timeout);
    }
  }
  return dist_info("rank"_a = rank, "local_rank"_a = local_rank, "world_size"_a = world);
}

void barrier(py::object /*info*/) {
  if (!group_active()) return;
  py::module_ dist = dist_module();
  if (collectives_on_cuda()) {
    py::list device_ids;
    device_ids.append(cuda_module().attr("current_device")());
    dist.attr("barrier")("device_ids"_a = device_ids);
  } else {
    dist.attr("barrier")();
  }
}

py::object broadcast_object(py::object obj, py::object src) {
  if (!group_active()) return obj;
  py::list box;
  box.append(obj);
  dist_module().attr("broadcast_object_list")(box, "src"_a = src);
  return box[0];
}

py::object reduce_scalars(py::object values) {
  if (!group_active()) return values;
  py::list keys = ps::sorted(values.attr("keys")());

  at::Device device(at::kCPU);
  if (collectives_on_cuda()) {
    const int64_t index = ps::to_int64(cuda_module().attr("current_device")());
    device = at::Device(at::kCUDA, static_cast<at::DeviceIndex>(index));
  }
  // Every value is converted before any collective runs, so a bad one fails on its own rank.
  std::vector<double> host;
  host.reserve(keys.size());
  for (py::handle key : keys) host.push_back(ps::to_double(values[key]));

  // One tensor, one all-reduce: the sum is taken in float64 in sorted key order on every rank.
  at::Tensor vec = at::tensor(host, at::TensorOptions().dtype(at::kDouble)).to(device);
  py::module_ dist = dist_module();
  dist.attr("all_reduce")(vec, "op"_a = dist.attr("ReduceOp").attr("SUM"));
  vec.div_(ps::to_double(dist.attr("get_world_size")()));

  at::Tensor back = vec.to(at::kCPU).contiguous();
  const double* data = back.data_ptr<double>();
  py::dict out;
  for (size_t i = 0; i < keys.size(); ++i) out[keys[i]] = py::float_(data[i]);
  return out;
}

py::list shard_indices(py::object order, py::object rank, py::object world_size) {
  if (ps::compare(world_size, Py_LE, py::int_(1))) return ps::list_copy(order);
  // Python's slice and modulo take integers by __index__; their errors pass through the same.
  const int64_t w = ps::to_index(world_size);
  const int64_t r = ps::to_index(rank);
  const int64_t n = static_cast<int64_t>(py::len(order));
  const std::vector<int64_t> positions = lintra::shard_positions(n, r, w);
  py::list out(positions.size());
  if (PyList_CheckExact(order.ptr())) {
    // The usual case: read the list's items directly (the list cannot change meanwhile).
    for (size_t i = 0; i < positions.size(); ++i) {
      PyObject* item = PyList_GET_ITEM(order.ptr(), static_cast<Py_ssize_t>(positions[i]));
      Py_INCREF(item);
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return out;
  }
  for (size_t i = 0; i < positions.size(); ++i) out[i] = order[py::int_(positions[i])];
  return out;
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  ps::translate_core_errors();
  m.doc() = "Process-group set-up, collectives and sharding for one process per device.";
  // os and torch are part of the module's contents; the functions import what they use at
  // call time, so that the caller's (and a test's) view of them is the one used.
  m.attr("os") = py::module_::import("os");
  m.attr("torch") = py::module_::import("torch");
  py::module_::import("torch.distributed");

  py::object dist_info = define_dist_info(m);

  m.def(
      "setup_distributed",
      [dist_info](py::object timeout_s) { return setup_distributed(dist_info, timeout_s); },
      "timeout_s"_a = 1800,
      "DistInfo from the launcher's WORLD_SIZE, RANK and LOCAL_RANK; creates the default\n"
      "process group (NCCL with CUDA, else Gloo) when more than one process takes part.");
  m.def(
      "cleanup", [] { if (group_active()) dist_module().attr("destroy_process_group")(); },
      "Destroys the default process group if there is one.");
  m.def("barrier", &barrier, "info"_a = py::none(), "Waits for every rank of the group.");
  m.def("broadcast_object", &broadcast_object, "obj"_a, "src"_a = 0,
        "The object of rank `src` on every rank; `obj` itself without a process group.");
  m.def("reduce_scalars", &reduce_scalars, "values"_a,
        "Mean over the ranks of every scalar, keys in sorted order; the mapping itself\n"
        "without a process group.");
  m.def("shard_indices", &shard_indices, "order"_a, "rank"_a, "world_size"_a,
        "Equal-length share of `order` for `rank`: stride slice, padded from its own stride.");
}
