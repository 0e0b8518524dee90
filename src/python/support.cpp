#include "python/support.h"

#include "core/shape_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>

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

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

char* copy_text(const std::string& text) {
  char* copy = strdup(text.c_str());
  if (!copy) throw std::bad_alloc();
  return copy;
}

}  // namespace

void show_python_names(py::handle fn, const char* name) {
  py::handle func = py::detail::get_function(fn);
  if (!func || !PyCFunction_Check(func.ptr()))
    throw std::logic_error("show_python_names: not a pybind11 function");
  auto record = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(func.ptr()))
                    .get_pointer<py::detail::function_record>();
  // The docstring pybind11 built: "<name><signature>\n" and the user's text, if any.
  const std::string doc = record->def->ml_doc ? record->def->ml_doc : "";
  const size_t first_line = std::string(record->name).size() + std::strlen(record->signature);

  const std::string signature = replace_all(record->signature, "at::Tensor", "torch.Tensor");
  char* new_name = copy_text(name);
  char* new_signature = copy_text(signature);
  char* new_doc = copy_text(name + signature + doc.substr(std::min(first_line, doc.size())));
  // pybind11 frees these with std::free when the function goes away; the method table entry
  // shares the record's name.
  std::free(record->name);
  record->name = new_name;
  record->def->ml_name = new_name;
  std::free(record->signature);
  record->signature = new_signature;
  std::free(const_cast<char*>(record->def->ml_doc));
  record->def->ml_doc = new_doc;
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
