/*
 * Wraps Python C API calls so that a failure, marked by null or a negative result, becomes a C++
 * exception carrying the Python error already set, and a success becomes an owned object or a
 * plain C++ value. The conversions work in two steps: checked first secures the Python object a
 * call returned, then int64_of, truth or a float read takes the C++ value out of it. The rest
 * builds error messages and edits the record of a finished pybind11 function in place. The calls
 * into Python need the GIL held.
 */
#include "python/semantics.h"

#include "core/errors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace lintra::pysupport {

// Takes over the caller's reference, so the argument must be a new one: a borrowed reference would
// be released once too often.
py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::int_ to_int(py::handle obj) {
  return py::reinterpret_steal<py::int_>(checked(PyNumber_Long(obj.ptr())).release());
}

namespace {

int64_t int64_of(py::handle integer) {
  const long long v = PyLong_AsLongLong(integer.ptr());
  // -1 is also a valid value, so only a pending Python error tells a failure from the integer -1.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t to_int64(py::handle obj) { return int64_of(to_int(obj)); }

// The temporary integer lives until the full expression ends, so int64_of reads it before it is
// released.
int64_t to_index(py::handle obj) { return int64_of(checked(PyNumber_Index(obj.ptr()))); }

double to_double(py::handle obj) {
  py::object value = checked(PyNumber_Float(obj.ptr()));
  // The macro does no type check; it relies on PyNumber_Float having returned a float.
  return PyFloat_AS_DOUBLE(value.ptr());
}

bool truth(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

double plain_number(py::handle value) {
  // The addition acts as a filter before the conversion: 3 gives 3.0, while the text "3" raises
  // TypeError here although float("3") would accept it.
  return to_double(checked(PyNumber_Add(py::float_(0.0).ptr(), value.ptr())));
}

bool compare(py::handle a, int op, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool compare_result(py::handle a, int op, py::handle b) {
  // The comparison may return an object that is not a bool, so its truth test runs as a second
  // step and can raise as well.
  return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool contains(py::handle container, py::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string repr_text(py::handle obj) { return py::repr(obj).cast<std::string>(); }

std::string str_text(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::object to_str(py::handle obj) { return checked(PyObject_Str(obj.ptr())); }

py::list list_copy(py::handle iterable) {
  return py::reinterpret_steal<py::list>(checked(PySequence_List(iterable.ptr())).release());
}

py::list sorted(py::handle iterable) {
  // The sort works in place, so it runs on a copy and leaves the caller's list in its order.
  py::list list = list_copy(iterable);
  if (PyList_Sort(list.ptr()) < 0) throw py::error_already_set();
  return list;
}

std::string sorted_repr(py::handle keys) { return repr_text(sorted(keys)); }

py::object global(const py::dict& ns, const char* name) {
  PyObject* value = PyDict_GetItemString(ns.ptr(), name);  // borrowed
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  // Takes a reference of its own, so the value stays alive if the name is rebound or deleted
  // during its use.
  return py::reinterpret_borrow<py::object>(value);
}

py::object import_from(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

void raise_value_error(const std::string& message) { throw py::value_error(message); }

void raise_unpack_error(py::handle value, int64_t expected, int64_t got) {
  if (got < 0) {
    throw py::type_error(std::string("cannot unpack non-iterable ") +
                         Py_TYPE(value.ptr())->tp_name + " object");
  }
#if PY_VERSION_HEX >= 0x030E0000
  // From Python 3.14 the message also names the length of a list, tuple or dict.
  PyObject* o = value.ptr();
  // Exact types only: a subclass falls through to the general message below. A list of 5 items for
  // 2 names gives "(expected 2, got 5)".
  if (got > expected && o &&
      (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o))) {
    const Py_ssize_t size = PyDict_CheckExact(o) ? PyDict_Size(o) : Py_SIZE(o);
    throw py::value_error("too many values to unpack (expected " + std::to_string(expected) +
                          ", got " + std::to_string(size) + ")");
  }
#endif
  throw py::value_error(lintra::unpack_message(expected, got));
}

void translate_core_errors() {
  // An exception that matches no handler leaves the lambda again, which lets pybind11 try its next
  // translator.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const lintra::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const lintra::IndexError& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const lintra::ZeroDivisionError& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    }
  });
}

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would never end.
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
  // Unwraps an instance method to the C function beneath it, whose self object is the capsule that
  // holds the record.
  py::handle func = py::detail::get_function(fn);
  if (!func || !PyCFunction_Check(func.ptr()))
    throw std::logic_error("show_python_names: not a pybind11 function");
  auto record = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(func.ptr()))
                    .get_pointer<py::detail::function_record>();
  // The docstring pybind11 built: "<name><signature>\n" and the user's text, if any.
  const std::string doc = record->def->ml_doc ? record->def->ml_doc : "";
  // Measured with the old name and signature, before either is replaced: "f" and "(x: int) -> int"
  // give 1 + 15 = 16, the offset of the newline before the user's text.
  const size_t first_line = std::strlen(record->name) + std::strlen(record->signature);

  const std::string signature = replace_all(record->signature, "at::Tensor", "torch.Tensor");
  // All three copies are made before the first old string is freed, so a failed allocation leaves
  // the record unchanged.
  char* new_name = copy_text(name);
  char* new_signature = copy_text(signature);
  // The min keeps substr within range when the docstring is empty or shorter than the first line.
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

}  // namespace lintra::pysupport
