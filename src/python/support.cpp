/*
 * Creates torch.nn.Module subclasses at run time and turns Python arguments into tensors. The
 * tensor checks all end in tensor_arg, which raises a TypeError with the text its caller supplies,
 * so an argument and a mapping entry fail in the same form.
 */
#include "python/support.h"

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
  // None has to be tested first, since tensor_arg would refuse it as a non-tensor.
  if (obj.is_none()) return std::nullopt;
  return tensor_arg(obj, name);
}

at::Tensor tensor_item(py::handle mapping, const char* mapping_name, const char* key) {
  py::str k(key);
  // Storing the result as an object runs the lookup here, so a missing key raises before the
  // tensor check.
  py::object value = py::reinterpret_borrow<py::object>(mapping)[k];
  return tensor_arg(value, std::string(mapping_name) + "[" + repr_text(k) + "]");
}

}  // namespace lintra::pysupport
