// ombrin_lintra.models.heads: prediction heads of the query-based detector.
// Every layer is PyTorch's own module, created and initialised through Python, so that the
// random draws come from PyTorch's global generator in the order of the layers' creation and
// initialisation below, as the same code written in Python would make them.
#include <cmath>

#include "core/heads.h"
#include "python/support.h"

namespace py = pybind11;
namespace ps = lintra::pysupport;
using namespace pybind11::literals;

namespace {

// Python's `q % p_max` for p_max == 0, so the caller sees Python's own ZeroDivisionError
// (its text differs between Python versions and between int and float p_max).
[[noreturn]] void raise_modulo_by_zero(int64_t q, py::handle p_max) {
  ps::checked(PyNumber_Remainder(py::int_(q).ptr(), p_max.ptr()));
  throw std::logic_error("modulo by zero did not raise");
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  ps::translate_core_errors();
  m.doc() = "Prediction heads of the query-based detector.";
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;  // part of the module's contents; the code below holds its own handle
  py::object nn = torch.attr("nn");
  py::object module_init = nn.attr("Module").attr("__init__");
  py::object init = nn.attr("init");
  py::object relu = nn.attr("functional").attr("relu");
  py::object float32 = torch.attr("float32");

  // Sigmoid 0.01: a sigmoid focal loss starts near the no-object state.
  const double prior_bias = -std::log(99.0);
  m.attr("PRIOR_BIAS") = prior_bias;

  py::object mlp_cls = ps::define_module_class(
      m, "MLP",
      "MLP(in_dim, hidden_dim, out_dim, num_layers=3): fully connected layers with a ReLU "
      "between consecutive layers; num_layers <= 1 gives the single layer in_dim -> out_dim.");
  ps::def_method(
      mlp_cls, "__init__",
      [nn, module_init](py::object self, py::object in_dim, py::object hidden_dim,
                        py::object out_dim, py::object num_layers) {
        module_init(self);
        // Input widths: in_dim, then num_layers - 1 copies of hidden_dim (none for
        // num_layers <= 1, as Python's list repetition gives); outputs: the same shifted by one.
        py::list hidden_one, first, last;
        hidden_one.append(hidden_dim);
        first.append(in_dim);
        last.append(out_dim);
        py::object hidden = hidden_one * (num_layers - py::int_(1));
        py::list ins = first + hidden;
        py::list outs = hidden + last;
        py::list layers;
        for (size_t i = 0; i < ins.size(); ++i) layers.append(nn.attr("Linear")(ins[i], outs[i]));
        self.attr("layers") = nn.attr("ModuleList")(layers);
      },
      py::arg("in_dim"), py::arg("hidden_dim"), py::arg("out_dim"), py::arg("num_layers") = 3);
  ps::def_method(
      mlp_cls, "forward",
      [relu](py::object self, py::object x) {
        py::object layers = self.attr("layers");
        const size_t n = py::len(layers);
        size_t i = 0;
        for (py::handle layer : layers) {
          x = layer(x);
          if (++i < n) x = relu(x);
        }
        return x;
      },
      py::arg("x"));

  py::object class_cls = ps::define_module_class(
      m, "ClassHead",
      "ClassHead(d_model, num_classes, p_max): per-instance category logits (B, N, K) in "
      "float32 from the mean of each instance's p_max consecutive point queries (B, N * p_max, "
      "D).");
  ps::def_method(
      class_cls, "__init__",
      [nn, module_init, init, prior_bias](py::object self, py::object d_model,
                                          py::object num_classes, py::object p_max) {
        module_init(self);
        self.attr("p_max") = ps::to_int(p_max);
        self.attr("num_classes") = ps::to_int(num_classes);
        py::object proj = nn.attr("Linear")(d_model, self.attr("num_classes"));
        init.attr("xavier_uniform_")(proj.attr("weight"));
        init.attr("constant_")(proj.attr("bias"), prior_bias);
        self.attr("proj") = proj;
      },
      py::arg("d_model"), py::arg("num_classes"), py::arg("p_max"));
  ps::def_method(
      class_cls, "forward",
      [](py::object self, ps::TensorObject hs_arg) {
        const at::Tensor hs = hs_arg.tensor("hs");
        py::object p_obj = self.attr("p_max");
        const int64_t p_max = ps::to_int64(p_obj);
        if (p_max == 0 && hs.dim() == 3) raise_modulo_by_zero(hs.size(1), p_obj);
        at::Tensor mean = lintra::instance_mean(hs, p_max);
        // Only the logits are cast: the mean and the projection run in the caller's precision.
        return self.attr("proj")(mean).cast<at::Tensor>().to(at::kFloat);
      },
      py::arg("hs"));

  py::object point_cls = ps::define_module_class(
      m, "PointHead",
      "PointHead(d_model=256, hidden_dim=None, num_layers=3): per point query, the delta "
      "(dx, dy) in inverse-sigmoid space, computed in float32 with autocast off; the last layer "
      "starts at zero.");
  ps::def_method(
      point_cls, "__init__",
      [module_init, init, mlp_cls](py::object self, py::object d_model, py::object hidden_dim,
                                   py::object num_layers) {
        module_init(self);
        py::object hidden = ps::truth(hidden_dim) ? hidden_dim : d_model;
        self.attr("mlp") = mlp_cls(d_model, hidden, 2, num_layers);
        // Delta 0 at the start: the first pass predicts the anchors themselves.
        py::object last_layer = self.attr("mlp").attr("layers").attr("__getitem__")(-1);
        init.attr("zeros_")(last_layer.attr("weight"));
        init.attr("zeros_")(last_layer.attr("bias"));
      },
      py::arg("d_model") = 256, py::arg("hidden_dim") = py::none(), py::arg("num_layers") = 3);
  ps::def_method(
      point_cls, "forward",
      [torch, float32](py::object self, py::object hs) {
        // The refinement must never see reduced-precision rounding; autocast's own context
        // manager restores the caller's state (enabled flag, dtype, cache) on the way out.
        py::object guard = torch.attr("autocast")("device_type"_a = hs.attr("device").attr("type"),
                                                  "enabled"_a = false);
        guard.attr("__enter__")();
        py::object out;
        try {
          out = self.attr("mlp")(hs.attr("to")(float32));
        } catch (py::error_already_set& e) {
          guard.attr("__exit__")(e.type(), e.value(), e.trace());
          throw;
        } catch (...) {
          guard.attr("__exit__")(py::none(), py::none(), py::none());
          throw;
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        return out;
      },
      py::arg("hs"));

  py::object heatmap_cls = ps::define_module_class(
      m, "LineHeatmapHead",
      "LineHeatmapHead(in_ch=256, mid=128, num_classes=1, prior_bias=-2.19): two blocks of 3x3 "
      "convolution, group norm and ReLU, then a 1x1 convolution; (B, in_ch, H, W) -> float32 "
      "logits (B, num_classes, H, W).");
  ps::def_method(
      heatmap_cls, "__init__",
      [nn, module_init, init](py::object self, py::object in_ch, py::object mid,
                              py::object num_classes, py::object prior_bias) {
        module_init(self);
        py::object conv0 = nn.attr("Conv2d")(in_ch, mid, "kernel_size"_a = 3, "stride"_a = 1,
                                             "padding"_a = 1, "bias"_a = false);
        // mid passed the convolution, so it is an integer.
        const int64_t groups = lintra::line_heatmap_groups(ps::to_int64(mid));
        py::object norm1 = nn.attr("GroupNorm")(groups, mid);
        py::object relu2 = nn.attr("ReLU")("inplace"_a = true);
        py::object conv3 = nn.attr("Conv2d")(mid, mid, "kernel_size"_a = 3, "stride"_a = 1,
                                             "padding"_a = 1, "bias"_a = false);
        py::object norm4 = nn.attr("GroupNorm")(groups, mid);
        py::object relu5 = nn.attr("ReLU")("inplace"_a = true);
        py::object out = nn.attr("Conv2d")(mid, num_classes, "kernel_size"_a = 1);
        for (const py::object& conv : {conv0, conv3}) {
          init.attr("kaiming_normal_")(conv.attr("weight"), "mode"_a = "fan_out",
                                       "nonlinearity"_a = "relu");
        }
        init.attr("normal_")(out.attr("weight"), "mean"_a = 0.0, "std"_a = 0.01);
        init.attr("constant_")(out.attr("bias"), prior_bias);
        self.attr("net") = nn.attr("Sequential")(conv0, norm1, relu2, conv3, norm4, relu5);
        self.attr("out") = out;
      },
      py::arg("in_ch") = 256, py::arg("mid") = 128, py::arg("num_classes") = 1,
      py::arg("prior_bias") = -2.19);
  ps::def_method(
      heatmap_cls, "forward",
      [](py::object self, py::object p2) {
        py::object logits = self.attr("out")(self.attr("net")(p2));
        return logits.cast<at::Tensor>().to(at::kFloat);
      },
      py::arg("p2"));
}
