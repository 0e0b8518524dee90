// ombrin_lintra.losses.heatcrit: dense CenterNet targets and the baseline polyline loss.
#include "core/heatcrit.h"
#include "core/heatcrit_loss.h"
#include "python/support.h"

#include <torch/csrc/Exceptions.h>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace ps = lintra::pysupport;
using namespace pybind11::literals;

namespace {

// The loss components in mapping order, each with its default weight and the key of the loss
// configuration section that overrides the weight. DEFAULT_WEIGHTS and _CFG_KEY are made
// from this table.
struct Component {
  // Key of the component in DEFAULT_WEIGHTS, in an instance's weights and in the dict that forward
  // returns, so changing it changes all three.
  const char* name;
  // Used for the component when the loss configuration has no entry under cfg_key.
  double default_weight;
  const char* cfg_key;
};
// The order of the rows is a rule: loss_forward pushes the focal, offset and subpixel losses in
// this order and pairs them with these names and their weights by index alone. A row moved here
// without moving its push would label and weight the wrong loss.
constexpr Component kComponents[] = {{"loss_center", 1.0, "center"},
                                     {"loss_offsets", 1.0, "offsets"},
                                     {"loss_subpixel", 0.1, "subpixel"}};

// Runs f with PyTorch's warnings (scatter_reduce's beta notice under torch 1.13) turned into
// Python warnings, as they are when the same ops are called from Python.
template <typename F>
auto with_torch_warnings(F&& f) -> decltype(f()) {
  // The result lives outside the handler's scope: the handler's destructor throws when a
  // warning filter raises, and a destructor throwing while a return value is in flight has
  // been seen to destroy that value twice (heap corruption with GCC 12).
  std::optional<decltype(f())> result;
  // Two nested try blocks, because there are two sources of failure: the inner one sees f throw
  // while the handler is alive, the outer one sees the handler's destructor throw once the inner
  // scope ends.
  try {
    torch::PyWarningHandler handler;
    try {
      result.emplace(f());
    } catch (...) {
      // Tells the handler's destructor that an exception is already in flight, so it does not
      // throw a second one during unwinding, which would terminate the process.
      handler.set_in_exception();
      throw;
    }
  } catch (python_error& e) {  // a warning filter that raises
    // The error goes back into the interpreter's error indicator first, since
    // py::error_already_set takes its contents from there when constructed.
    e.restore();
    throw py::error_already_set();
  }
  // The optional is filled whenever this line is reached: a throw from f or from the handler has
  // already left the function.
  return std::move(*result);
}

py::dict targets_dict(const lintra::DenseTargets& d) {
  py::dict out;
  out["heatmap"] = d.heatmap;
  out["center"] = d.center;
  out["ci"] = d.ci;
  out["cj"] = d.cj;
  out["subpixel"] = d.subpixel;
  out["offsets"] = d.offsets;
  out["radius"] = d.radius;
  return out;
}

// Fixes the settings and weights of one instance. DEFAULT_WEIGHTS and _CFG_KEY are read from the
// module here and not again in forward, so a later change to them reaches only instances built
// afterwards.
void init_loss(py::object self, py::object labelspace, py::object cfg_loss, py::object focal_alpha,
               py::object focal_beta, py::object min_overlap, py::object min_radius,
               py::module_ mod) {
  py::module_::import("torch.nn").attr("Module").attr("__init__")(self);
  // The section is copied first and only the copy is read. dict(section) copies even a dict
  // (pybind11's py::dict(obj) would hand a dict or dict subclass back uncopied).
  auto dict_type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
  py::dict cfg = cfg_loss.is_none() ? py::dict() : py::dict(dict_type(cfg_loss));
  self.attr("num_classes") = ps::to_int(labelspace.attr("num_classes"));
  self.attr("p_max") = ps::to_int(labelspace.attr("p_max"));
  self.attr("focal_alpha") = py::float_(ps::to_double(focal_alpha));
  self.attr("focal_beta") = py::float_(ps::to_double(focal_beta));
  self.attr("min_overlap") = py::float_(ps::to_double(min_overlap));
  self.attr("min_radius") = ps::to_int(min_radius);

  py::object defaults = mod.attr("DEFAULT_WEIGHTS");
  py::object cfg_key = mod.attr("_CFG_KEY");
  py::dict weights;
  // A configured value wins over the default, and configuration keys outside _CFG_KEY are ignored.
  // For example {"subpixel": 0.5} gives loss_center 1.0, loss_offsets 1.0 and loss_subpixel 0.5. A
  // name added to DEFAULT_WEIGHTS without a matching _CFG_KEY entry raises KeyError.
  for (py::handle name : defaults) {
    py::object key = cfg_key[name];
    weights[name] = cfg.contains(key) ? py::float_(ps::to_double(cfg[key])) : defaults[name];
  }
  self.attr("weights") = weights;
}

// Selects the real instances, builds dense targets from them, computes three unweighted components
// and then their weighted sum. The focal part covers the whole heatmap; the other two read the
// prediction maps only at the cells dense.ci and dense.cj give for each instance.
py::dict loss_forward(py::object self, py::object outputs, py::object targets, py::module_ mod) {
  // The three maps are cast to float32 up front, so the loss is not computed in half precision
  // when the model ran under autocast.
  at::Tensor center = ps::tensor_item(outputs, "outputs", "center_logits").to(at::kFloat);
  at::Tensor offsets = ps::tensor_item(outputs, "outputs", "offsets").to(at::kFloat);
  at::Tensor subpixel = ps::tensor_item(outputs, "outputs", "subpixel").to(at::kFloat);

  const int64_t num_classes = ps::to_int64(self.attr("num_classes"));
  // The maps are checked before their sizes are read below; the returned p is the point count that
  // the instance selection and the offset reshape rely on.
  const int64_t p =
      lintra::check_dense_maps(center, offsets, subpixel, num_classes,
                               ps::to_int64(self.attr("p_max")));
  const int64_t b = center.size(0), k = center.size(1), hc = center.size(2), wc = center.size(3);
  const at::Device device = center.device();

  // An explicit inst_mask takes precedence; without it a label above 0 marks a real instance, so
  // labels [2, 0, 1] give [true, false, true]. The labels entry is needed in both cases, as it is
  // read again below.
  at::Tensor mask = targets.contains("inst_mask")
                        ? ps::tensor_item(targets, "targets", "inst_mask").to(device).to(at::kBool)
                        : ps::tensor_item(targets, "targets", "labels").to(device).gt(0);
  at::Tensor points = ps::tensor_item(targets, "targets", "points");
  at::Tensor valid = ps::tensor_item(targets, "targets", "valid");
  at::Tensor labels = ps::tensor_item(targets, "targets", "labels");
  // From here on tensors are per instance, inst.m rows in all, and inst.bidx ties each row to its
  // image in the batch.
  lintra::RealInstances inst =
      lintra::select_real_instances(mask, points, valid, labels, device, num_classes, p);

  const double eps = ps::to_double(mod.attr("EPS"));
  const double min_overlap = ps::to_double(self.attr("min_overlap"));
  const int64_t min_radius = ps::to_int64(self.attr("min_radius"));
  lintra::DenseTargets dense = with_torch_warnings([&] {
    return lintra::build_dense_targets(inst.pts, inst.valid, inst.labels, inst.bidx, b, k, hc, wc,
                                       min_overlap, min_radius, eps);
  });

  std::vector<at::Tensor> components;
  // Computed even when inst.m is 0: the divisor is then max(0, 1) = 1, and the heatmap is still
  // scored against its targets.
  components.push_back(lintra::centernet_focal_loss(
      center, dense.heatmap, ps::to_double(self.attr("focal_alpha")),
      ps::to_double(self.attr("focal_beta")), static_cast<double>(inst.m)));

  if (inst.m > 0) {
    // Each instance yields 2 * p values from the offset map, regrouped as p pairs; with p = 20, 40
    // values become a (20, 2) block.
    at::Tensor pred_off = lintra::values_at_centres(offsets, inst.bidx, dense.ci, dense.cj)
                              .reshape({inst.m, p, 2});
    const at::Tensor& gt_fwd = dense.offsets;
    at::Tensor reversed =
        mod.attr("reverse_padded_points")(inst.pts, inst.valid).cast<at::Tensor>();
    // unsqueeze turns the centres from (M, 2) into (M, 1, 2), so each one is subtracted from all
    // points of its own instance: centre (10, 4) and point (12, 7) give (2, 3).
    at::Tensor gt_rev = reversed - dense.center.unsqueeze(1);
    py::object point_l1 = mod.attr("masked_point_l1");
    // Left unreduced, so that both point orders can be compared before anything is averaged.
    at::Tensor l1_fwd = point_l1(pred_off, gt_fwd, inst.valid, "reduction"_a = "none")
                            .cast<at::Tensor>();
    at::Tensor l1_rev = point_l1(pred_off, gt_rev, inst.valid, "reduction"_a = "none")
                            .cast<at::Tensor>();
    components.push_back(lintra::orientation_free_offset_loss(l1_fwd, l1_rev, inst.valid));
    at::Tensor pred_sub = lintra::values_at_centres(subpixel, inst.bidx, dense.ci, dense.cj);
    components.push_back(lintra::subpixel_loss(pred_sub, dense.subpixel, inst.m));
  } else {
    // Without instances there are no centres to read, yet both entries are still pushed: names and
    // weights are matched by position and expect three components.
    components.push_back(lintra::attached_zero(offsets));
    components.push_back(lintra::attached_zero(subpixel));
  }

  std::vector<std::string> names;
  for (const Component& c : kComponents) names.emplace_back(c.name);
  // Runs before the total is formed, while each component can still be reported by its own name.
  lintra::check_finite(components, names);

  py::object weights = self.attr("weights");
  std::vector<double> w;
  // Weights are read on every call, so an edit to the instance's weights dict takes effect at the
  // next forward.
  for (const auto& name : names) w.push_back(ps::to_double(weights[py::str(name)]));

  py::dict out;
  // The components are returned unweighted; weights enter only loss_total. With the default
  // weights, components 2.0, 1.0 and 0.5 give 2.0 + 1.0 + 0.05 = 3.05.
  for (size_t i = 0; i < names.size(); ++i) out[py::str(names[i])] = components[i];
  out["loss_total"] = lintra::weighted_total(components, w, device);
  return out;
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  ps::translate_core_errors();
  m.doc() = "Dense CenterNet targets for polylines and the baseline detector's loss.";
  py::module_ torch = py::module_::import("torch");
  // torch, Tensor, nn and LabelSpace are part of the module's contents; nothing here reads them.
  m.attr("torch") = torch;
  m.attr("Tensor") = torch.attr("Tensor");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("LabelSpace") = ps::import_from("ombrin_lintra.labelspace", "LabelSpace");
  m.attr("reverse_padded_points") =
      ps::import_from("ombrin_lintra.losses.matcher", "reverse_padded_points");
  m.attr("masked_point_l1") = ps::import_from("ombrin_lintra.losses.vertcrit", "masked_point_l1");

  py::dict default_weights, cfg_key;
  // Both dicts come from one loop over the table, so they have the same keys in the same order, as
  // init_loss needs.
  for (const Component& c : kComponents) {
    default_weights[c.name] = c.default_weight;
    cfg_key[c.name] = c.cfg_key;
  }
  m.attr("DEFAULT_WEIGHTS") = default_weights;
  m.attr("_CFG_KEY") = cfg_key;
  m.attr("EPS") = 1e-6;

  // Functions look up EPS (and the loss its two Python callees) in the module at call time,
  // as module-level Python code would.
  py::module_ mod = m;

  ps::def_function(
      m, "arclength_midpoints",
      [mod](ps::TensorObject points, ps::TensorObject valid, ps::OptionalTensorObject scale_xy) {
        const at::Tensor p = points.tensor("points"), v = valid.tensor("valid");
        const std::optional<at::Tensor> s = scale_xy.tensor("scale_xy");
        return lintra::arclength_midpoints(p, v, s, ps::to_double(mod.attr("EPS")));
      },
      "points"_a, "valid"_a, "scale_xy"_a = py::none(),
      "Point at half the arc length of every padded polyline (M, P, 2) -> (M, 2) float32.\n"
      "Lengths are measured in points * scale_xy when given; short polylines give slot 0.");

  ps::def_function(
      m, "gaussian_radius",
      [](ps::TensorObject height, ps::TensorObject width, py::object min_overlap) {
        const at::Tensor h = height.tensor("height"), w = width.tensor("width");
        return lintra::gaussian_radius(h, w, ps::plain_number(min_overlap));
      },
      "height"_a, "width"_a, "min_overlap"_a = 0.7,
      "CornerNet Gaussian radius of (height, width) boxes at min_overlap, float32, unrounded.");

  ps::def_function(
      m, "build_dense_targets",
      [mod](ps::TensorObject points_arg, ps::TensorObject valid_arg, ps::TensorObject labels_arg,
            ps::TensorObject batch_index_arg, py::object batch_size, py::object num_classes,
            py::object hc, py::object wc, py::object min_overlap, py::object min_radius) {
        const at::Tensor points = points_arg.tensor("points");
        const at::Tensor valid = valid_arg.tensor("valid");
        const at::Tensor labels = labels_arg.tensor("labels");
        const at::Tensor batch_index = batch_index_arg.tensor("batch_index");
        // The shape is split first; min_overlap and min_radius are only read for the radius,
        // which an empty batch never reaches.
        lintra::expect_dims(points.sizes(), 3);
        const bool any = points.size(0) > 0;
        const int64_t b = ps::to_index(batch_size), k = ps::to_index(num_classes);
        const int64_t h = ps::to_index(hc), w = ps::to_index(wc);
        // For M = 0 the zeros are placeholders and the caller's values are not even converted, so
        // an unusable min_overlap or min_radius raises only when there are instances.
        const double mo = any ? ps::plain_number(min_overlap) : 0.0;
        const int64_t r_min = any ? ps::to_int64(min_radius) : 0;
        const double eps = ps::to_double(mod.attr("EPS"));
        return targets_dict(with_torch_warnings([&] {
          return lintra::build_dense_targets(points, valid, labels, batch_index, b, k, h, w, mo,
                                             r_min, eps);
        }));
      },
      "points"_a, "valid"_a, "labels"_a, "batch_index"_a, "batch_size"_a, "num_classes"_a,
      "hc"_a, "wc"_a, "min_overlap"_a = 0.7, "min_radius"_a = 1,
      "Dense CenterNet targets of M instances: heatmap (B, K, Hc, Wc), center, ci, cj,\n"
      "subpixel, offsets and radius, as a dict in that order.");

  ps::def_function(
      m, "centernet_focal_loss",
      [](ps::TensorObject logits_arg, ps::TensorObject gt_arg, py::object alpha, py::object beta,
         py::object num_pos) {
        const at::Tensor logits = logits_arg.tensor("logits"), gt = gt_arg.tensor("gt");
        const double a = ps::plain_number(alpha), b = ps::plain_number(beta);
        std::optional<double> n;
        // None is handed on as an absent value, which differs from 0: an explicit 0 gives the
        // divisor max(0, 1) = 1.
        if (!num_pos.is_none()) n = ps::to_double(num_pos);
        return lintra::centernet_focal_loss(logits, gt, a, b, n);
      },
      "logits"_a, "gt"_a, "alpha"_a = 2.0, "beta"_a = 4.0, "num_pos"_a = py::none(),
      "Penalty-reduced focal loss of raw heatmap logits, divided by max(num_pos, 1).");

  py::object cls = ps::define_module_class(
      m, "CenterNetPolylineLoss",
      "CenterNetPolylineLoss(labelspace, cfg_loss=None, focal_alpha=2.0, focal_beta=4.0,\n"
      "min_overlap=0.7, min_radius=1): focal loss on the centre heatmaps, orientation-free L1\n"
      "on the vertex offsets and L1 on the subpixel fraction; forward(outputs, targets)\n"
      "returns loss_center, loss_offsets, loss_subpixel and their weighted loss_total.");
  ps::def_method(
      cls, "__init__",
      [mod](py::object self, py::object labelspace, py::object cfg_loss, py::object focal_alpha,
            py::object focal_beta, py::object min_overlap, py::object min_radius) {
        init_loss(self, labelspace, cfg_loss, focal_alpha, focal_beta, min_overlap, min_radius,
                  mod);
      },
      "labelspace"_a, "cfg_loss"_a = py::none(), "focal_alpha"_a = 2.0, "focal_beta"_a = 4.0,
      "min_overlap"_a = 0.7, "min_radius"_a = 1);
  ps::def_method(
      cls, "forward",
      [mod](py::object self, py::object outputs, py::object targets) {
        return loss_forward(self, outputs, targets, mod);
      },
      "outputs"_a, "targets"_a);

  // Limits what a star import brings in. EPS, _CFG_KEY and the two imported callees are left out
  // but stay reachable as module attributes, which the code above depends on.
  py::list all;
  for (const char* name : {"DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints",
                           "build_dense_targets", "centernet_focal_loss", "gaussian_radius"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}
