#include "python/support.h"

#include "core/shape_text.h"

#include <sstream>

namespace lintra::pysupport {

py::object define_module_class(py::module_& m, const char* name, const char* doc) {
  py::object module_base = py::module_::import("torch.nn").attr("Module");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  py::object type_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type_(name, py::make_tuple(module_base), ns);
  m.attr(name) = cls;
  return cls;
}

at::Tensor tensor_arg(py::handle obj, const std::string& what) {
  if (!THPVariable_Check(obj.ptr())) {
    const std::string type_name = py::type::handle_of(obj).attr("__name__").cast<std::string>();
    throw py::type_error(what + " must be a tensor, got " + type_name);
  }
  return obj.cast<at::Tensor>();
}

at::Tensor TensorObject::tensor(const char* name) const { return tensor_arg(obj, name); }

std::optional<at::Tensor> OptionalTensorObject::tensor(const char* name) const {
  if (obj.is_none()) return std::nullopt;
  return tensor_arg(obj, name);
}

at::Tensor tensor_item(py::handle mapping, const char* mapping_name, const char* key) {
  py::str k(key);
  py::object value = py::reinterpret_borrow<py::object>(mapping)[k];
  return tensor_arg(value, std::string(mapping_name) + "[" + repr_text(k) + "]");
}

void raise_value_error(const std::string& message) { throw py::value_error(message); }

std::string shape_text(at::IntArrayRef sizes) { return lintra::shape_text(sizes); }

py::list sorted(py::handle iterable) {
  return py::reinterpret_steal<py::list>(
      [&] {
        PyObject* list = PySequence_List(iterable.ptr());
        if (!list) throw py::error_already_set();
        if (PyList_Sort(list) < 0) {
          Py_DECREF(list);
          throw py::error_already_set();
        }
        return list;
      }());
}

std::string sorted_repr(py::handle keys) { return repr_text(sorted(keys)); }

std::string repr_text(py::handle obj) { return py::repr(obj).cast<std::string>(); }

std::string str_text(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::int_ to_int(py::handle obj) {
  PyObject* r = PyNumber_Long(obj.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(r);
}

int64_t to_int64(py::handle obj) {
  py::int_ value = to_int(obj);
  long long v = PyLong_AsLongLong(value.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(v);
}

double to_double(py::handle obj) {
  PyObject* r = PyNumber_Float(obj.ptr());
  if (!r) throw py::error_already_set();
  double v = PyFloat_AS_DOUBLE(r);
  Py_DECREF(r);
  return v;
}

bool truth(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object import_from(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

}  // namespace lintra::pysupport
