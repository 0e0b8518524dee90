// Python's own semantics from C++, without PyTorch: conversions, comparisons, repr/str,
// sorted, calls into the C API that may fail, the unpacking message, and the translation of
// the core's exceptions. Every extension module links this, runstamp (which must load where
// PyTorch is missing) included; support.h adds the parts that need PyTorch.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

namespace lintra::pysupport {

namespace py = pybind11;

// A new reference returned by the C API, or the Python error it set.
py::object checked(PyObject* result);

// Python's int(obj), operator.index(obj) (an integer, never a float), float(obj) and truth
// test; their own errors pass through unchanged. The 64-bit forms fail with OverflowError
// beyond int64.
py::int_ to_int(py::handle obj);
int64_t to_int64(py::handle obj);
int64_t to_index(py::handle obj);
double to_double(py::handle obj);
bool truth(py::handle obj);

// A value used in arithmetic as given, not converted: 0.0 + value fails for non-numbers as
// Python's own arithmetic does (TypeError for a text or None), then it is read as a float.
double plain_number(py::handle value);

// `a <op> b` (op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE) as a truth value, the way
// `in` and container equality compare: an object is equal to itself.
bool compare(py::handle a, int op, py::handle b);
// `a <op> b` as an `if` statement tests it: no identity shortcut, so a NaN differs from itself.
bool compare_result(py::handle a, int op, py::handle b);
// `item in container`.
bool contains(py::handle container, py::handle item);

// repr(obj) and str(obj) as text; to_str(obj) is str(obj) as the exact str object (also for
// str subclasses, which pybind11's py::str would hand through as they are).
std::string repr_text(py::handle obj);
std::string str_text(py::handle obj);
py::object to_str(py::handle obj);

// list(iterable) as a new list (pybind11's py::list would hand a list through uncopied) and
// sorted(iterable); repr(sorted(keys)) is the list notation of messages, e.g. ['a', 'b']. A
// TypeError of the sort (keys that do not order) passes through unchanged.
py::list list_copy(py::handle iterable);
py::list sorted(py::handle iterable);
std::string sorted_repr(py::handle keys);

// A global of a module body, read from its namespace at call time; a removed one fails like a
// Python name lookup (NameError).
py::object global(const py::dict& ns, const char* name);

// `from module import name`.
py::object import_from(const char* module, const char* name);

// Raises ValueError with exactly `message`.
[[noreturn]] void raise_value_error(const std::string& message);

// Raises what `a, b, ... = value` (`expected` names) raises when `value` has `got` items, or is
// not iterable (got < 0): TypeError "cannot unpack non-iterable <type> object", or ValueError
// with the unpacking message (from Python 3.14 on naming the length of a list, tuple or dict).
[[noreturn]] void raise_unpack_error(py::handle value, int64_t expected, int64_t got);

// Makes the core's exceptions (core/errors.h) raise the Python type of the same name with their
// text, for every function of the calling extension module. Each module that calls the core
// calls it once, first.
void translate_core_errors();

// Gives the pybind11 function `fn` (a function or an instance method) the visible name `name`:
// its __name__, the signature line of its docstring and the name in pybind11's TypeError
// messages. Signatures show torch.Tensor where pybind11 prints ATen's at::Tensor. Whether
// pybind11 treats `fn` as a constructor was decided from the name it was created with and
// stays as it is.
void show_python_names(py::handle fn, const char* name);

// m.def(name, f, extra...), with the Python type names of show_python_names in its signature.
template <typename Func, typename... Extra>
void def_function(py::module_& m, const char* name, Func&& f, const Extra&... extra) {
  m.def(name, std::forward<Func>(f), extra...);
  show_python_names(m.attr(name), name);
}

}  // namespace lintra::pysupport
