// The Python-facing half of the extension modules, and the helpers it shares.
//
// Each src/python/<module>.cpp is the Python-facing half of one extension module, not a thin
// binding; tensor work goes to src/core/. These files follow four rules:
// - Names the module body binds (imported modules and classes, constants, private helpers)
//   are read from the module's namespace when a call uses them, so that patching the module's
//   attribute takes effect, as with a Python module's globals.
// - Values are converted with Python's own int(), float(), str(), truth test and repr (the
//   helpers of semantics.h), never with pybind11's typed casts, which refuse or change what
//   Python accepts.
// - Exceptions carry Python's own types and texts: the mapping's KeyError, the conversion's
//   error, ValueError with the system's message. The core's exceptions (core/errors.h) are
//   translated in one place, translate_core_errors.
// - A module keeps every name its namespace holds, also one that nothing in it calls.
//
// This header adds to semantics.h what needs PyTorch: torch.nn.Module subclasses defined from
// C++ and tensor arguments.
#pragma once

#include <torch/extension.h>

#include "python/semantics.h"

#include <optional>
#include <string>
#include <utility>

namespace lintra::pysupport {

// A new class `name` deriving from torch.nn.Module, created as type(name, (nn.Module,), ns)
// inside module `m` and stored there. __module__ and __qualname__ point back at `m`, so
// pickling, torch.save(model) and copy.deepcopy find the class by name.
py::object define_module_class(py::module_& m, const char* name, const char* doc);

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

}  // namespace lintra::pysupport

namespace pybind11::detail {

// Both take any object unchanged; the function checks it with tensor_arg.
#define LINTRA_ANY_OBJECT_CASTER(Type, python_name)                                  \
  template <>                                                                        \
  struct type_caster<Type> {                                                         \
    PYBIND11_TYPE_CASTER(Type, const_name(python_name));                             \
    bool load(handle src, bool) {                                                    \
      value.obj = reinterpret_borrow<object>(src);                                   \
      return true;                                                                   \
    }                                                                                \
    static handle cast(const Type& v, return_value_policy, handle) {                 \
      return v.obj.inc_ref();                                                        \
    }                                                                                \
  };

LINTRA_ANY_OBJECT_CASTER(lintra::pysupport::TensorObject, "torch.Tensor")
LINTRA_ANY_OBJECT_CASTER(lintra::pysupport::OptionalTensorObject, "Optional[torch.Tensor]")

#undef LINTRA_ANY_OBJECT_CASTER

}  // namespace pybind11::detail
