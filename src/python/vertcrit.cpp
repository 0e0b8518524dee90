// ombrin_lintra.losses.vertcrit: vertex losses on matched polylines.
#include "core/vertcrit.h"
#include "python/support.h"

namespace py = pybind11;
namespace ps = lintra::pysupport;
using namespace pybind11::literals;

namespace {

// eps is used as given, not converted (ps::plain_number): a value that Python's arithmetic
// refuses (text, None) fails with that TypeError, as comparing a tensor with it would.

lintra::Reduction parse_reduction(py::handle reduction) {
  if (ps::compare(reduction, Py_EQ, py::str("sum"))) return lintra::Reduction::Sum;
  if (ps::compare(reduction, Py_EQ, py::str("none"))) return lintra::Reduction::None;
  ps::raise_value_error("unknown reduction " + ps::repr_text(reduction));
}

at::Tensor reduce(const at::Tensor& per_instance, py::handle reduction) {
  return lintra::reduce(per_instance, parse_reduction(reduction));
}

// A loss of (pred, gt, valid, reduction): the per-instance values of `PerInstance`, reduced.
template <at::Tensor (*PerInstance)(const at::Tensor&, const at::Tensor&, const at::Tensor&)>
at::Tensor reduced_loss(ps::TensorObject pred, ps::TensorObject gt, ps::TensorObject valid,
                        py::object reduction) {
  return reduce(PerInstance(pred.tensor("pred"), gt.tensor("gt"), valid.tensor("valid")),
                reduction);
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  ps::translate_core_errors();
  m.doc() = "Per-instance losses on matched predicted and ground-truth polylines.";
  m.attr("torch") = py::module_::import("torch");  // part of the module's contents, unread here

  ps::def_function(
      m, "masked_point_l1", &reduced_loss<&lintra::masked_point_l1_per_instance>, "pred"_a,
      "gt"_a, "valid"_a, "reduction"_a = "sum",
      "Per instance, the sum over valid slots of |dx| + |dy|; reduced by 'sum' or 'none'.");

  ps::def_function(
      m, "segment_mask",
      [](ps::TensorObject gt_arg, ps::TensorObject valid_arg, py::object eps) {
        const at::Tensor gt = gt_arg.tensor("gt"), valid = valid_arg.tensor("valid");
        // eps is not read when there is no segment.
        const double e = gt.size(1) < 2 ? 0.0 : ps::plain_number(eps);
        return lintra::segment_mask(gt, valid, e);
      },
      "gt"_a, "valid"_a, "eps"_a = 1e-06,
      "Bool (m, P - 1): segment i counts when slots i and i + 1 are valid and longer than eps.");

  ps::def_function(
      m, "edge_direction_loss",
      [](ps::TensorObject pred_arg, ps::TensorObject gt_arg, ps::TensorObject valid_arg,
         py::object eps, py::object reduction) {
        const at::Tensor pred = pred_arg.tensor("pred"), gt = gt_arg.tensor("gt");
        const at::Tensor valid = valid_arg.tensor("valid");
        at::Tensor per = gt.size(1) < 2
                             ? lintra::edge_direction_no_segments(pred)
                             : lintra::edge_direction_per_instance(pred, gt, valid,
                                                                   ps::plain_number(eps));
        return reduce(per, reduction);
      },
      "pred"_a, "gt"_a, "valid"_a, "eps"_a = 1e-06, "reduction"_a = "sum",
      "Per instance, the sum over counted segments of 1 - cos; reduced by 'sum' or 'none'.");

  ps::def_function(
      m, "last_valid_vertex",
      [](ps::TensorObject gt, ps::TensorObject valid) {
        return lintra::last_valid_vertex(gt.tensor("gt"), valid.tensor("valid"));
      },
      "gt"_a, "valid"_a,
        "Float32 (m, 1, 2): every instance's last valid ground-truth vertex (slot 0 if none).");

  ps::def_function(
      m, "pad_slot_loss", &reduced_loss<&lintra::pad_slot_per_instance>, "pred"_a, "gt"_a,
      "valid"_a, "reduction"_a = "sum",
      "Per instance, the L1 distance of every padded slot to the last valid vertex; reduced.");

  // The module's private reduction, part of its contents; the losses above reduce through the
  // same C++ function directly rather than through this name.
  ps::def_function(
      m, "_reduce",
      [](ps::TensorObject per_instance, py::object reduction) {
        return reduce(per_instance.tensor("per_instance"), reduction);
      },
      "per_instance"_a, "reduction"_a);
}
