// Shared by every binding: torch.nn.Module subclasses defined from C++, Python-style
// messages and conversions that behave exactly as Python's own int(), float(), bool().
#pragma once

#include <torch/extension.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace lintra::pysupport {

namespace py = pybind11;

// A new class `name` deriving from torch.nn.Module, created as type(name, (nn.Module,), ns)
// inside module `m` and stored there. __module__ and __qualname__ point back at `m`, so
// pickling, torch.save(model) and copy.deepcopy find the class by name.
py::object define_module_class(py::module_& m, const char* name, const char* doc);

// Gives the pybind11 function `fn` (a function or an instance method) the visible name `name`:
// its __name__, the signature line of its docstring and the name in pybind11's TypeError
// messages. Signatures show torch.Tensor where pybind11 prints ATen's at::Tensor. Whether
// pybind11 treats `fn` as a constructor was decided from the name it was created with and
// stays as it is.
void show_python_names(py::handle fn, const char* name);

// Attaches `f` as method `name` of `cls`; `f` takes the instance as its first argument.
// pybind11 treats a function *created* under the name __init__ or __setstate__ as a
// constructor of one of its own types and would reinterpret the nn.Module instance's memory,
// so such methods are created under a neutral name, renamed afterwards (show_python_names),
// then assigned to the attribute.
template <typename Func, typename... Extra>
py::object def_method(py::object cls, const char* name, Func&& f, const Extra&... extra) {
  const std::string attr(name);
  const bool special = attr == "__init__" || attr == "__setstate__";
  py::cpp_function fn(std::forward<Func>(f), py::name(special ? "_cpp_method" : name),
                      py::is_method(cls), extra...);
  show_python_names(fn, name);
  cls.attr(name) = fn;
  return fn;
}

// m.def(name, f, extra...), with the Python type names of show_python_names in its signature.
template <typename Func, typename... Extra>
void def_function(py::module_& m, const char* name, Func&& f, const Extra&... extra) {
  m.def(name, std::forward<Func>(f), extra...);
  show_python_names(m.attr(name), name);
}

// An argument that must be a tensor. pybind11 takes any object for it, so that the function
// can refuse other types itself with a message naming the argument (tensor_arg) instead of
// pybind11's cast text; signatures show it as torch.Tensor.
struct TensorObject {
  py::object obj;
  at::Tensor tensor(const char* name) const;
};
// The same for an argument that may also be None.
struct OptionalTensorObject {
  py::object obj;
  std::optional<at::Tensor> tensor(const char* name) const;
};

// `obj` as a tensor; anything else raises TypeError "<what> must be a tensor, got <type>",
// e.g. "targets['labels'] must be a tensor, got list".
at::Tensor tensor_arg(py::handle obj, const std::string& what);

// mapping[key] as a tensor: the mapping's own error (KeyError) when the key is missing,
// tensor_arg's TypeError naming "<mapping_name>['<key>']" when the value is no tensor.
at::Tensor tensor_item(py::handle mapping, const char* mapping_name, const char* key);

// Raises ValueError with exactly `message`.
[[noreturn]] void raise_value_error(const std::string& message);

// A tensor shape as Python prints a tuple: (), (3,), (2, 4, 64, 64).
std::string shape_text(at::IntArrayRef sizes);

// repr(sorted(keys)): the list notation of error messages, e.g. ['a', 'b']. A TypeError of the
// sort (keys that do not order) passes through unchanged.
std::string sorted_repr(py::handle keys);

// repr(obj) and str(obj), as Python gives them.
std::string repr_text(py::handle obj);
std::string str_text(py::handle obj);

// Python's int(obj), float(obj) and truth test; their own errors pass through unchanged.
py::int_ to_int(py::handle obj);
int64_t to_int64(py::handle obj);
double to_double(py::handle obj);
bool truth(py::handle obj);

// Python's a == b, its own errors passing through.
bool equals(py::handle a, py::handle b);

// Python's sorted(iterable) as a new list.
py::list sorted(py::handle iterable);

// `from module import name`.
py::object import_from(const char* module, const char* name);

}  // namespace lintra::pysupport

namespace pybind11::detail {

template <>
struct type_caster<lintra::pysupport::TensorObject> {
  PYBIND11_TYPE_CASTER(lintra::pysupport::TensorObject, const_name("torch.Tensor"));
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const lintra::pysupport::TensorObject& v, return_value_policy, handle) {
    return v.obj.inc_ref();
  }
};

template <>
struct type_caster<lintra::pysupport::OptionalTensorObject> {
  PYBIND11_TYPE_CASTER(lintra::pysupport::OptionalTensorObject,
                       const_name("Optional[torch.Tensor]"));
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const lintra::pysupport::OptionalTensorObject& v, return_value_policy,
                     handle) {
    return v.obj.inc_ref();
  }
};

}  // namespace pybind11::detail
