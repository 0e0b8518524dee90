// ombrin_lintra.models.gridspot: the baseline detector LintraCenterNet.
// Names the module body binds (DEFAULTS, the outside layers, the constants, _gn, _Head) are read
// from the module's namespace when a call needs them, as a Python function reads its globals.
#include "core/gridspot.h"
#include "core/shape_text.h"
#include "python/support.h"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace ps = lintra::pysupport;
using namespace pybind11::literals;

namespace {

using ps::global;

// int(groups), but only for numbers: a text is refused rather than parsed.
py::int_ group_start(py::handle groups) {
  // PyNumber_Check accepts objects that offer __index__, __int__ or __float__, so a float such as
  // 32.0 gets through to the conversion. A str has none of these and stops here, whereas Python's
  // int would turn '32' into 32.
  if (!PyNumber_Check(groups.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer",
                 Py_TYPE(groups.ptr())->tp_name);
    // PyErr_Format only sets the Python error indicator; error_already_set picks that pending
    // exception up and carries it through the C++ frames, so the two statements must stay
    // together.
    throw py::error_already_set();
  }
  return ps::to_int(groups);
}

// The lambda captures its own reference to the module dict, not a copy of its contents, so nn is
// looked up at each call and a rebinding in the module takes effect.
void define_gn(py::module_& m, const py::dict& ns) {
  m.def(
      "_gn",
      [ns](py::object channels, py::object groups) {
        py::object g = group_start(groups);
        const py::int_ one(1), two(2), zero(0);
        // Halves g until it divides channels: 48 channels with 32 groups leave 16, so g becomes 16
        // and fits; 20 channels go 32, 16, 8, 4. The test for g above 1 comes first, which ends
        // the loop at 1 and also keeps a zero g from reaching the remainder. Floor division keeps
        // g an integer when it is odd, as in 3 to 1.
        while (ps::compare(one, Py_LT, g) &&
               ps::compare_result(ps::checked(PyNumber_Remainder(channels.ptr(), g.ptr())), Py_NE,
                                  zero))
          g = g.attr("__floordiv__")(two);
        return global(ns, "nn").attr("GroupNorm")(g, channels);
      },
      "channels"_a, "groups"_a = 32,
      "Group normalisation over `channels` with the first of groups, groups/2, ... that divides "
      "them (or 1).");
}

void define_head(py::module_& m, const py::dict& ns) {
  py::object cls = ps::define_module_class(
      m, "_Head",
      "_Head(in_ch, mid, out_ch, bias_init=0.0, out_std=None): 3x3 convolution, group norm, "
      "ReLU, then a 1x1 convolution; the output is float32.");

  ps::def_method(
      cls, "__init__",
      [ns](py::object self, py::object in_ch, py::object mid, py::object out_ch,
           py::object bias_init, py::object out_std) {
        py::object nn = global(ns, "nn");
        nn.attr("Module").attr("__init__")(self);
        // Kernel 3 with padding 1 and stride 1 keeps height and width. The convolution needs no
        // bias, because the group norm after it subtracts the mean and has a learned offset of its
        // own.
        py::object conv = nn.attr("Conv2d")(in_ch, mid, "kernel_size"_a = 3, "stride"_a = 1,
                                            "padding"_a = 1, "bias"_a = false);
        py::object gn = global(ns, "_gn")(mid);
        py::object relu = nn.attr("ReLU")("inplace"_a = true);
        self.attr("net") = nn.attr("Sequential")(conv, gn, relu);
        py::object out = nn.attr("Conv2d")(mid, out_ch, "kernel_size"_a = 1, "stride"_a = 1);
        self.attr("out") = out;

        py::object init = nn.attr("init");
        init.attr("kaiming_normal_")(conv.attr("weight"), "mode"_a = "fan_out",
                                     "nonlinearity"_a = "relu");
        // With zero weights the last layer outputs exactly bias_init at every position, whatever
        // its input. It also passes no gradient back to net until its own weights have moved after
        // the first update. A given out_std starts with small random weights instead, so the
        // output varies slightly around the bias.
        if (out_std.is_none()) {
          init.attr("zeros_")(out.attr("weight"));
        } else {
          init.attr("normal_")(out.attr("weight"), "mean"_a = 0.0, "std"_a = out_std);
        }
        init.attr("constant_")(out.attr("bias"), bias_init);
      },
      "in_ch"_a, "mid"_a, "out_ch"_a, "bias_init"_a = 0.0, "out_std"_a = py::none());

  ps::def_method(
      cls, "forward",
      [](py::object self, py::object x) {
        // Layers run in the caller's autocast precision; only the result is cast.
        return self.attr("out")(self.attr("net")(x)).attr("float")();
      },
      "x"_a);
}

// The checks of the section copy that come before anything is read from it: unknown keys,
// keys of the query-based detector changed from their defaults, missing keys.
void check_section(const py::dict& ns, const py::dict& cfg) {
  // The three checks run in a fixed order and the first to fail raises, so a section with both an
  // unknown and a missing key reports only the unknown one. Each check gathers all its offenders
  // before raising, so one message names them together.
  py::object defaults_model = global(ns, "DEFAULTS")["model"];
  py::object baseline_keys = global(ns, "BASELINE_KEYS");
  py::object detr_keys = global(ns, "DETR_ONLY_KEYS");

  py::list unknown;
  for (auto item : cfg) {
    if (!ps::contains(baseline_keys, item.first) && !ps::contains(detr_keys, item.first))
      unknown.append(item.first);
  }
  py::list unknown_sorted = ps::sorted(unknown);
  if (!unknown_sorted.empty())
    ps::raise_value_error("unknown model config keys: " + ps::repr_text(unknown_sorted));

  py::list overridden;
  // A key from this tuple may be absent or present with its default value, so a full model section
  // shared by both detectors passes as long as those entries are untouched. The default is looked
  // up only when the section holds the key.
  for (py::handle key : py::iter(detr_keys)) {
    if (cfg.contains(key) && ps::compare_result(cfg[key], Py_NE, defaults_model[key]))
      overridden.append(key);
  }
  py::list overridden_sorted = ps::sorted(overridden);
  if (!overridden_sorted.empty())
    ps::raise_value_error("model.name='lintra_centernet' has no use for " +
                          ps::repr_text(overridden_sorted) +
                          "; these keys belong to lintra_detr only - leave them at their "
                          "DEFAULTS values");

  py::list missing;
  // name is not read when the model is built, and heatmap_sigma falls back to 2.0 in init_model,
  // so both may be absent. The other baseline keys are guaranteed once this check passes, which is
  // why init_model can index cfg directly.
  for (py::handle key : py::iter(baseline_keys)) {
    if (ps::compare(key, Py_EQ, py::str("name")) ||
        ps::compare(key, Py_EQ, py::str("heatmap_sigma")))
      continue;
    if (!cfg.contains(key)) missing.append(key);
  }
  py::list missing_sorted = ps::sorted(missing);
  if (!missing_sorted.empty())
    ps::raise_value_error("model config is missing keys: " + ps::repr_text(missing_sorted));
}

void init_model(const py::dict& ns, py::object self, py::object labelspace,
                py::object cfg_model) {
  py::object nn = global(ns, "nn");
  py::object torch = global(ns, "torch");
  // Module.__init__ creates the registries for parameters, buffers and submodules; assigning a
  // layer or registering a buffer before it has run raises an error.
  nn.attr("Module").attr("__init__")(self);

  // A shallow copy: the caller's mapping is never changed.
  py::dict cfg = py::module_::import("builtins").attr("dict")(cfg_model);
  check_section(ns, cfg);

  self.attr("labelspace") = labelspace;
  self.attr("num_classes") = ps::to_int(labelspace.attr("num_classes"));
  self.attr("d_model") = ps::to_int(cfg["d_model"]);

  // None means the label space decides. A configured value may be larger but not smaller: with 8
  // in the label space, 12 is accepted and 6 raises. The lower bound matters because the mask
  // below is only ever widened, and the offset head is sized from p_max.
  py::object section_p_max = cfg["p_max"];
  py::object p_max =
      section_p_max.is_none() ? py::object(labelspace.attr("p_max")) : ps::to_int(section_p_max);
  py::object labelspace_p_max = labelspace.attr("p_max");
  if (ps::compare(p_max, Py_LT, labelspace_p_max))
    ps::raise_value_error("model.p_max=" + ps::str_text(p_max) +
                          " is smaller than the labelspace p_max=" +
                          ps::str_text(labelspace_p_max));
  self.attr("p_max") = p_max;

  self.attr("num_instances") = ps::to_int(cfg["num_instances"]);
  if (ps::compare(self.attr("num_instances"), Py_LT, py::int_(1)))
    ps::raise_value_error("model.num_instances must be >= 1");

  self.attr("heatmap_sigma") = cfg.contains("heatmap_sigma")
                                   ? py::float_(ps::to_double(cfg["heatmap_sigma"]))
                                   : py::float_(2.0);
  self.attr("export_mode") = false;

  py::object np = global(ns, "np");
  // as_tensor of an array already of the target dtype is a view of the caller's memory: the
  // copy keeps load_state_dict and in-place writes on a buffer away from the label space.
  py::object n_points_table =
      torch.attr("as_tensor")(np.attr("asarray")(labelspace.attr("n_points_table")),
                              "dtype"_a = torch.attr("int64"))
          .attr("clone")();
  py::object valid_slot_mask =
      torch.attr("as_tensor")(np.attr("asarray")(labelspace.attr("valid_slot_mask")),
                              "dtype"_a = torch.attr("bool"))
          .attr("clone")();
  // Widened with False columns up to P_max; a wider table is kept whole.
  py::object columns = valid_slot_mask.attr("shape")[py::int_(1)];
  // Example: a mask with 8 columns and p_max 12 gets 4 more columns of False, so the added slots
  // count as invalid for every row. Equal widths skip the concatenation.
  if (ps::compare(columns, Py_LT, p_max)) {
    py::object rows = valid_slot_mask.attr("shape")[py::int_(0)];
    py::object pad = torch.attr("zeros")(py::make_tuple(rows, p_max - columns),
                                         "dtype"_a = torch.attr("bool"));
    valid_slot_mask = torch.attr("cat")(py::make_tuple(valid_slot_mask, pad), "dim"_a = 1);
  }
  // As buffers, both tables follow the model across devices and are stored in its state dict, yet
  // they are not parameters, so param_groups and num_params leave them out. The mask's width
  // depends on p_max, so a state dict saved with another p_max may not fit.
  self.attr("register_buffer")("n_points_table", n_points_table);
  self.attr("register_buffer")("valid_slot_mask", valid_slot_mask);

  self.attr("normalizer") = global(ns, "ImageNormalizer")();
  // str() and list() as Python runs them: pybind11's py::str / py::list would hand a str
  // subclass, bytes or the caller's own list through as they are.
  py::object backbone_name = ps::to_str(cfg["backbone"]);
  py::bool_ pretrained(ps::truth(cfg["pretrained"]));
  py::object out_indices = ps::list_copy(cfg["out_indices"]);
  py::bool_ grad_checkpointing(ps::truth(cfg["grad_checkpointing"]));
  py::bool_ freeze_bn(ps::truth(cfg["freeze_bn"]));
  py::int_ frozen_stages = ps::to_int(cfg["frozen_stages"]);
  self.attr("backbone") = global(ns, "TimmBackbone")(
      backbone_name, "pretrained"_a = pretrained, "out_indices"_a = out_indices,
      "grad_checkpointing"_a = grad_checkpointing, "freeze_bn"_a = freeze_bn,
      "frozen_stages"_a = frozen_stages);
  py::object backbone = self.attr("backbone");
  // Entry 0 is also the index forward takes from the neck's outputs, so the stored stride and the
  // feature map given to the trunk have to be kept in step.
  self.attr("stride") = ps::to_int(backbone.attr("strides")[py::int_(0)]);

  py::object d = self.attr("d_model");
  py::object channels = backbone.attr("channels");
  // The neck is asked for as many outputs as the backbone has channel entries, though forward uses
  // only the first of them.
  self.attr("neck") = global(ns, "LightFPN")(channels, d, "num_outs"_a = py::len(channels));

  py::object conv = nn.attr("Conv2d")(d, d, 3, "padding"_a = 1, "bias"_a = false);
  py::object gn = global(ns, "_gn")(d);
  self.attr("trunk") = nn.attr("Sequential")(conv, gn, nn.attr("ReLU")("inplace"_a = true));
  nn.attr("init").attr("kaiming_normal_")(conv.attr("weight"), "mode"_a = "fan_out",
                                          "nonlinearity"_a = "relu");

  py::object head = global(ns, "_Head");
  // The small spread of 0.01 keeps the initial logits close to CENTER_PRIOR_BIAS. At -2.19 the
  // sigmoid is about 0.10, so every class starts with a low score at every position.
  self.attr("center_head") = head(d, d, self.attr("num_classes"),
                                  "bias_init"_a = global(ns, "CENTER_PRIOR_BIAS"),
                                  "out_std"_a = 0.01);
  // Two channels per point slot, so p_max 12 gives 24 channels. Changing p_max therefore changes
  // the shape of this head's weights. With out_std None the offsets start at 0.0 everywhere.
  self.attr("offset_head") = head(d, d, py::int_(2) * self.attr("p_max"), "bias_init"_a = 0.0,
                                  "out_std"_a = py::none());
  // Two channels whatever p_max is, both starting at 0.5 at every position because the weights
  // begin at zero.
  self.attr("subpixel_head") =
      head(d, d, 2, "bias_init"_a = 0.5, "out_std"_a = py::none());
}

py::dict decode(const py::dict& ns, py::object self, const ps::TensorObject& center_logits_arg,
                const ps::TensorObject& offsets_arg, const ps::TensorObject& subpixel_arg,
                py::object num_instances) {
  const at::Tensor center_logits = center_logits_arg.tensor("center_logits");
  const at::Tensor offsets = offsets_arg.tensor("offsets");
  const at::Tensor subpixel = subpixel_arg.tensor("subpixel");
  // An explicit num_instances applies to this call only; None uses the count stored at
  // construction, which is what forward relies on.
  const int64_t n = ps::to_int64(num_instances.is_none() ? py::object(self.attr("num_instances"))
                                                         : num_instances);
  // The shape is unpacked into four sizes: fail as that unpacking does.
  lintra::expect_dims(center_logits.sizes(), 4);
  const int64_t p_max = ps::to_int64(self.attr("p_max"));
  const double neg_logit = ps::to_double(global(ns, "NEG_LOGIT"));

  lintra::Decoded out;
  {
    // The interpreter lock is released for the tensor work so other Python threads can run.
    // Everything that needs Python, such as p_max and NEG_LOGIT, is read into plain C++ values
    // beforehand, and no py object may be touched inside this block. out is declared outside it so
    // that the result dict can be filled after the lock is held again.
    py::gil_scoped_release release;
    out = lintra::decode(center_logits, offsets, subpixel, n, p_max, neg_logit);
  }
  py::dict result;
  result["pred_logits"] = out.pred_logits;
  result["pred_points"] = out.pred_points;
  return result;
}

py::dict forward(py::object self, py::object images) {
  py::object x = self.attr("normalizer")(images);
  py::object feats = self.attr("backbone")(x);
  py::object fpn = self.attr("neck")(feats);
  // The three heads share this one trunk result, so in training their gradients add up in the
  // trunk, neck and backbone.
  py::object h = self.attr("trunk")(fpn[py::int_(0)]);
  py::dict out;
  out["center_logits"] = self.attr("center_head")(h);
  out["offsets"] = self.attr("offset_head")(h);
  out["subpixel"] = self.attr("subpixel_head")(h);
  // The switch is the module's own training flag, set by train() and eval(). Decode is reached
  // through self, so the no-grad wrapper installed on the class applies: the predictions carry no
  // graph while the dense maps still do. The update appends the new keys after the dense ones.
  if (!ps::truth(self.attr("training"))) {
    out.attr("update")(
        self.attr("decode")(out["center_logits"], out["offsets"], out["subpixel"]));
  }
  return out;
}

py::list param_groups(py::object self, py::object lr, py::object lr_backbone_mult,
                      py::object lr_offsets_mult, py::object weight_decay) {
  ps::to_double(lr_offsets_mult);  // accepted so both detectors are called alike; no effect

  // (backbone?, decay?) in order of first occurrence.
  std::vector<std::pair<std::pair<bool, bool>, py::list>> groups;
  // The prefix matches the attribute name backbone assigned in init_model; renaming that attribute
  // would silently move its parameters into the main groups with the full learning rate.
  const py::str backbone_prefix("backbone."), bias_suffix(".bias");
  for (py::handle entry : self.attr("named_parameters")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
    py::object name = pair[0], param = pair[1];
    if (!ps::truth(param.attr("requires_grad"))) continue;
    const bool backbone = ps::truth(name.attr("startswith")(backbone_prefix));
    // Weight decay is withheld from tensors with at most one dimension, such as group norm
    // weights, and from anything named as a bias. A convolution weight has four dimensions and is
    // decayed.
    const bool no_decay = !ps::compare(py::int_(1), Py_LT, param.attr("ndim")) ||
                          ps::truth(name.attr("endswith")(bias_suffix));
    const std::pair<bool, bool> key{backbone, !no_decay};
    auto it = groups.begin();
    while (it != groups.end() && it->first != key) ++it;
    if (it == groups.end()) {
      // A group comes into being only with its first parameter, so none is empty, and a fully
      // frozen backbone yields no backbone group. The iterator is set again because emplace_back
      // can reallocate the vector. A linear search suffices, as two flags allow at most four keys,
      // and it keeps a stable order, which matters because optimisers match saved state to groups
      // by position.
      groups.emplace_back(key, py::list());
      it = groups.end() - 1;
    }
    it->second.append(param);
  }

  const double backbone_mult = ps::to_double(lr_backbone_mult);
  py::list result;
  for (auto& [key, params] : groups) {
    // With lr 0.001 and a multiplier of 0.1, backbone groups get 0.0001 and main groups 0.001. The
    // factor is also kept in the group as lr_mult, so the base rate can still be told apart from
    // the scaled one.
    const double mult = key.first ? backbone_mult : 1.0;
    py::dict group;
    group["name"] = std::string(key.first ? "backbone" : "main") +
                    (key.second ? "_decay" : "_no_decay");
    group["params"] = params;
    group["lr"] = ps::to_double(lr) * mult;
    group["lr_mult"] = mult;
    group["weight_decay"] = key.second ? ps::to_double(weight_decay) : 0.0;
    result.append(group);
  }
  return result;
}

py::int_ num_params(py::object self, py::object trainable_only) {
  py::object total = py::int_(0);
  for (py::handle param : self.attr("parameters")()) {
    // A parameter is skipped only when it is frozen and trainable_only is set; by default frozen
    // ones count too.
    if (!ps::truth(param.attr("requires_grad")) && ps::truth(trainable_only)) continue;
    total = total + param.attr("numel")();
  }
  return total;
}

void define_model(py::module_& m, const py::dict& ns) {
  py::object cls = ps::define_module_class(
      m, "LintraCenterNet",
      "CenterNet-style polyline detector on the stride-4 level P2.\n\n"
      "LintraCenterNet(labelspace, cfg_model), cfg_model being the configuration's `model` "
      "section. Training mode returns the dense maps center_logits, offsets and subpixel; "
      "evaluation mode adds their decoding, pred_logits and pred_points.");

  ps::def_method(
      cls, "__init__",
      [ns](py::object self, py::object labelspace, py::object cfg_model) {
        init_model(ns, self, labelspace, cfg_model);
      },
      "labelspace"_a, "cfg_model"_a);

  ps::def_method(cls, "num_params", &num_params, "trainable_only"_a = false,
                 "Element count of the parameters (only the trainable ones on request).");

  // The plain function is kept so that it can be wrapped and bound again under the same name,
  // replacing the undecorated method. Unlike the lookups made at call time, torch is read here
  // while the class is being defined.
  py::object decode_fn = ps::def_method(
      cls, "decode",
      [ns](py::object self, ps::TensorObject center_logits, ps::TensorObject offsets,
           ps::TensorObject subpixel, py::object num_instances) {
        return decode(ns, self, center_logits, offsets, subpixel, num_instances);
      },
      "center_logits"_a, "offsets"_a, "subpixel"_a, "num_instances"_a = py::none(),
      "Dense maps -> {'pred_logits': (B, N, K), 'pred_points': (B, N, P_max, 2)}.");
  // One no-grad context, created with the class, covers every call.
  cls.attr("decode") = global(ns, "torch").attr("no_grad")()(decode_fn);

  // targets is accepted so that the call can carry them, but it is not passed on and has no
  // influence on the output.
  ps::def_method(
      cls, "forward",
      [](py::object self, py::object images, py::object targets) { return forward(self, images); },
      "images"_a, "targets"_a = py::none(),
      "Dense maps; in evaluation mode followed by pred_logits and pred_points.");

  ps::def_method(cls, "param_groups", &param_groups, "lr"_a, "lr_backbone_mult"_a = 0.1,
                 "lr_offsets_mult"_a = 0.1, "weight_decay"_a = 0.0001,
                 "Optimiser parameter groups: backbone/main x decay/no_decay, non-empty ones.");
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.doc() = "The baseline detector LintraCenterNet: dense centre, offset and subpixel maps on "
            "P2 and their decoding into instance slots.";
  ps::translate_core_errors();
  // This is the module's live dict, so names bound below become visible to every function that
  // captured it.
  py::dict ns = m.attr("__dict__");

  // Any, F and LabelSpace are part of the module's contents; nothing here reads them.
  m.attr("Any") = ps::import_from("typing", "Any");
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("F") = py::module_::import("torch.nn.functional");
  // The name refers to the same object as in the config module: changes made inside that object
  // are seen by check_section, while rebinding DEFAULTS there is not.
  m.attr("DEFAULTS") = ps::import_from("ombrin_lintra.config", "DEFAULTS");
  m.attr("LabelSpace") = ps::import_from("ombrin_lintra.labelspace", "LabelSpace");
  m.attr("ImageNormalizer") = ps::import_from("ombrin_lintra.models.backbone", "ImageNormalizer");
  m.attr("TimmBackbone") = ps::import_from("ombrin_lintra.models.backbone", "TimmBackbone");
  m.attr("LightFPN") = ps::import_from("ombrin_lintra.models.neck", "LightFPN");

  // This tuple is both the list of accepted keys and the list of required ones. A key added here
  // becomes mandatory in every section unless check_section also exempts it.
  m.attr("BASELINE_KEYS") =
      py::make_tuple("name", "backbone", "pretrained", "out_indices", "grad_checkpointing",
                     "freeze_bn", "frozen_stages", "d_model", "num_instances", "p_max",
                     "heatmap_sigma");
  // Each key here needs an entry in DEFAULTS["model"], because check_section compares against it
  // whenever a section contains the key.
  m.attr("DETR_ONLY_KEYS") =
      py::make_tuple("nhead", "dim_feedforward", "dropout", "num_levels",
                     "coarse_self_attn_layers", "decoder_layers", "cross_attn",
                     "deformable_points", "iterative_refine", "aux_heatmap", "denoising");
  m.attr("CENTER_PRIOR_BIAS") = -2.19;
  m.attr("NEG_LOGIT") = -10000.0;

  // The definitions come after the imports because define_model reads torch from the namespace at
  // once; _gn and _Head are looked up only when a model is built.
  define_gn(m, ns);
  define_head(m, ns);
  define_model(m, ns);

  py::list all;
  for (const char* name :
       {"BASELINE_KEYS", "CENTER_PRIOR_BIAS", "DETR_ONLY_KEYS", "NEG_LOGIT", "LintraCenterNet"})
    all.append(name);
  // A star import takes just these five names; _gn, _Head and the imported modules stay reachable
  // as attributes.
  m.attr("__all__") = all;
}
