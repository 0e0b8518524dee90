// ombrin_lintra.infer.writers.geojson: a LintraDoc as a GeoJSON FeatureCollection of
// LineStrings in world coordinates (EPSG:4326 by default, or the images' shared native CRS).
//
// The outside components (Path, GeoRef, crs_equal, reproject_fn, chip_to_parent, numpy, json)
// are looked up in this module's namespace when they are used, as a Python module's globals
// would be, so that patching the module's attribute takes effect.
#include <optional>
#include <vector>

#include "core/geojson_text.h"
#include "core/json_text.h"
#include "python/support.h"

namespace py = pybind11;
namespace ps = lintra::pysupport;
using namespace pybind11::literals;

namespace {

// Attribute and key names, made once per call so that lookups do not rebuild them.
struct Names {
  py::str id{"id"}, file_name{"file_name"}, geo{"geo"}, parent{"parent"}, crs{"crs"};
  py::str image_id{"image_id"}, category_id{"category_id"}, points{"points"}, score{"score"};
  py::str spec{"spec"}, name{"name"}, category_name{"category_name"};
  py::str pixel_to_world{"pixel_to_world"}, get{"get"}, image{"image"};
};

// One feature as the collection holds it between building and writing. "class", "image" and
// the legacy CRS name are kept as the objects given and written only when the text is made.
struct Feature {
  std::vector<double> xy;  // output coordinates, (x, y) per vertex
  py::object cls;
  py::object category_id;  // a Python int
  bool has_score = false;
  double score = 0.0;
  py::object image_id;     // a Python int
  Py_ssize_t n_vertices = 0;
  py::object image;
  py::object parent_image;  // text, or empty when the member is absent
};

// `x, y = row`, as Python unpacks it.
std::pair<py::object, py::object> unpack2(py::handle row) {
  PyObject* it = PyObject_GetIter(row.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    ps::raise_unpack_error(row, 2, -1);
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object items[2];
  for (Py_ssize_t k = 0; k < 2; ++k) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      ps::raise_unpack_error(row, 2, k);
    }
    items[k] = py::reinterpret_steal<py::object>(item);
  }
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    ps::raise_unpack_error(row, 2, 3);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {std::move(items[0]), std::move(items[1])};
}

// Reads a float64 or float32 (n, 2) ndarray straight from its buffer. False when `coords`
// is anything else; the caller then walks it as Python would.
bool read_ndarray_coords(py::handle coords, PyTypeObject* ndarray, std::vector<double>& out) {
  if (Py_TYPE(coords.ptr()) != ndarray) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(coords.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  const std::string_view fmt = view.format ? view.format : "B";
  const bool f64 = fmt == "d" && view.itemsize == 8;
  const bool f32 = fmt == "f" && view.itemsize == 4;
  const bool ok = (f64 || f32) && view.ndim == 2 && view.shape[1] == 2;
  if (ok) {
    const Py_ssize_t n = view.shape[0];
    const Py_ssize_t rs = view.strides[0], cs = view.strides[1];
    const char* base = static_cast<const char*>(view.buf);
    out.resize(size_t(2 * n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      const char* r = base + i * rs;
      if (f64) {
        out[2 * i] = *reinterpret_cast<const double*>(r);
        out[2 * i + 1] = *reinterpret_cast<const double*>(r + cs);
      } else {
        out[2 * i] = *reinterpret_cast<const float*>(r);
        out[2 * i + 1] = *reinterpret_cast<const float*>(r + cs);
      }
    }
  }
  PyBuffer_Release(&view);
  return ok;
}

// [[float(x), float(y)] for x, y in coords], flattened.
std::vector<double> read_coords(py::handle coords, PyTypeObject* ndarray) {
  std::vector<double> out;
  if (read_ndarray_coords(coords, ndarray, out)) return out;
  for (py::handle row : py::iter(coords)) {
    auto xy = unpack2(row);
    out.push_back(ps::to_double(xy.first));
    out.push_back(ps::to_double(xy.second));
  }
  return out;
}

PyTypeObject* ndarray_type(const py::module_& mod) {
  return reinterpret_cast<PyTypeObject*>(mod.attr("np").attr("ndarray").ptr());
}

// A str as UTF-8; lone surrogates, which UTF-8 cannot hold, in their 'surrogatepass' form.
void write_text(lintra::JsonStream& out, py::handle s) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (utf8) {
    out.string(std::string_view(utf8, size_t(n)));
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object b = ps::checked(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  out.string(std::string_view(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr()))));
}

// One value as json.dump writes it. The plain types are written here; anything else
// (sequences, mappings, objects without a JSON form) gets json's own text or error.
void write_value(lintra::JsonStream& out, py::handle v, const py::module_& mod) {
  PyObject* o = v.ptr();
  if (PyUnicode_Check(o)) {
    write_text(out, v);
  } else if (o == Py_None) {
    out.null();
  } else if (o == Py_True || o == Py_False) {
    out.boolean(o == Py_True);
  } else if (PyLong_Check(o)) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) {
      // int.__repr__, as json does for ints and their subclasses.
      py::object text = ps::checked(PyLong_Type.tp_repr(o));
      out.raw(PyUnicode_AsUTF8(text.ptr()));
    } else {
      out.integer(x);
    }
  } else if (PyFloat_Check(o)) {
    out.number(PyFloat_AS_DOUBLE(o));
  } else {
    // json.dump's own encoder, chunk by chunk, so that a value that fails part-way leaves the
    // same partial text as json.dump would.
    py::object chunks = mod.attr("json").attr("_default_encoder").attr("iterencode")(v);
    for (py::handle chunk : chunks) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(chunk.ptr(), &n);
      if (!s) throw py::error_already_set();
      out.raw(std::string_view(s, size_t(n)));
    }
  }
}

py::object class_name(py::handle doc, py::handle labelspace, py::handle cid, const Names& n) {
  if (!labelspace.is_none()) {
    try {
      return labelspace.attr(n.spec)(cid).attr(n.name);
    } catch (py::error_already_set& e) {
      // Any ordinary error falls back to the document; interrupts and exits pass.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  return doc.attr(n.category_name)(cid);
}

py::object parent_frame_points(const py::module_& mod, py::handle a, py::handle im,
                               const Names& n) {
  py::object parent = im.attr(n.parent);
  if (!ps::truth(parent)) parent = py::dict();
  py::object get = parent.attr(n.get);
  const double x0 = ps::to_double(get("x0", 0.0));
  const double y0 = ps::to_double(get("y0", 0.0));
  const double scale = ps::to_double(get("scale", 1.0));
  return mod.attr("chip_to_parent")(a.attr(n.points), x0, y0, scale);
}

py::dict feature_mapping(py::handle coords, py::object props, PyTypeObject* ndarray) {
  const std::vector<double> xy = read_coords(coords, ndarray);
  py::list rows;
  for (size_t i = 0; i + 1 < xy.size(); i += 2) {
    py::list row;
    row.append(py::float_(xy[i]));
    row.append(py::float_(xy[i + 1]));
    rows.append(row);
  }
  py::dict geometry;
  geometry["type"] = "LineString";
  geometry["coordinates"] = rows;
  py::dict feature;
  feature["type"] = "Feature";
  feature["geometry"] = geometry;
  feature["properties"] = props;
  return feature;
}

// Raises ValueError with `form` filled in as str.format does (the way an f-string would),
// so that ids and names of any type, any text included, reach the message intact.
template <typename... Args>
[[noreturn]] void raise_formatted(const char* form, Args&&... args) {
  py::object message = py::str(form).format(std::forward<Args>(args)...);
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

// Writes the collection to the open text file `f`, piece by piece.
void write_collection(py::handle f, const std::vector<Feature>& features, py::handle native_crs,
                      const py::module_& mod) {
  py::object write = f.attr("write");
  lintra::JsonStream stream([&](std::string_view piece) {
    write(py::str(piece.data(), piece.size()));
  });
  lintra::FeatureCollectionText fc(stream);
  try {
    fc.begin();
    for (const Feature& ft : features) {
      fc.begin_feature(ft.xy.data(), ft.xy.size() / 2);
      fc.property("class");
      write_value(stream, ft.cls, mod);
      fc.property("category_id");
      write_value(stream, ft.category_id, mod);
      if (ft.has_score) {
        fc.property("score");
        stream.number(ft.score);
      }
      fc.property("image_id");
      write_value(stream, ft.image_id, mod);
      fc.property("n_vertices");
      stream.integer(ft.n_vertices);
      fc.property("image");
      write_value(stream, ft.image, mod);
      if (ft.parent_image) {
        fc.property("parent_image");
        write_value(stream, ft.parent_image, mod);
      }
      fc.end_feature();
    }
    fc.end_features();
    if (native_crs) {
      fc.begin_crs();
      write_value(stream, native_crs, mod);
      fc.end_crs();
    }
    fc.end();
  } catch (...) {
    // Text made before the failure reaches the file, as with json.dump's chunks; a second
    // failure while doing so must not hide the first.
    try {
      stream.flush();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

py::object write_geojson(const py::module_& mod, py::object doc, py::object out,
                         py::object labelspace, py::object to_wgs84_arg,
                         py::object dissolve_chips_arg) {
  const Names n;
  py::object path = mod.attr("Path")(out);
  py::object by_id = doc.attr("image_by_id")();

  for (py::handle im : doc.attr("images")) {
    if (!ps::truth(im.attr(n.geo))) {
      raise_formatted("image {} ({!r}) has no 'geo' - cannot write GeoJSON", im.attr(n.id),
                      im.attr(n.file_name));
    }
  }
  py::dict georefs;
  for (py::handle im : doc.attr("images")) {
    py::object id = im.attr(n.id);
    georefs[id] = mod.attr("GeoRef").attr("from_json")(im.attr(n.geo));
  }
  for (py::handle im : doc.attr("images")) {
    py::object g = georefs[py::object(im.attr(n.id))];
    if (!ps::truth(g.attr(n.crs))) {
      raise_formatted("image {} ({!r}) has a 'geo' without a CRS", im.attr(n.id),
                      im.attr(n.file_name));
    }
  }

  const bool to_wgs84 = ps::truth(to_wgs84_arg);
  py::object native_crs = py::none();
  if (!to_wgs84) {
    std::vector<py::object> crss;
    for (py::handle im : doc.attr("images")) {
      py::object g = georefs[py::object(im.attr(n.id))];
      crss.push_back(g.attr(n.crs));
    }
    for (size_t i = 1; i < crss.size(); ++i) {
      if (!ps::truth(mod.attr("crs_equal")(crss[0], crss[i]))) {
        raise_formatted("images use different CRSs ({!r} vs {!r}); use to_wgs84=True", crss[0],
                        crss[i]);
      }
    }
    if (!crss.empty()) native_crs = crss[0];
  }

  py::dict reprojectors;
  py::set seen;
  std::vector<Feature> features;
  std::optional<bool> dissolve;  // read when the first annotation needs it
  PyTypeObject* ndarray = ndarray_type(mod);
  py::object image_get;  // the mapping's get, looked up at the first annotation

  auto to_out = [&](py::object xy, py::handle crs) -> py::object {
    if (!to_wgs84) return xy;
    PyObject* fn = PyDict_GetItemWithError(reprojectors.ptr(), crs.ptr());
    if (!fn && PyErr_Occurred()) throw py::error_already_set();
    py::object reproject;
    if (!fn || fn == Py_None) {
      reproject = mod.attr("reproject_fn")(crs, mod.attr("WGS84"));
      reprojectors[crs] = reproject;
    } else {
      reproject = py::reinterpret_borrow<py::object>(fn);
    }
    return reproject(xy);
  };

  for (py::handle a : doc.attr("annotations")) {
    py::object image_id = a.attr(n.image_id);
    if (!image_get) image_get = by_id.attr(n.get);
    py::object im = image_get(image_id);
    if (im.is_none()) {
      raise_formatted("annotation {}: unknown image_id {}", a.attr(n.id), image_id);
    }
    py::object im_id = im.attr(n.id);
    py::object g = georefs[im_id];

    Feature ft;
    py::object cid = a.attr(n.category_id);
    ft.cls = class_name(doc, labelspace, cid, n);
    ft.category_id = ps::to_int(cid);
    py::object score = a.attr(n.score);
    if (!score.is_none()) {
      ft.has_score = true;
      ft.score = lintra::round_decimals(ps::to_double(score), 5);
    }
    ft.image_id = ps::to_int(im_id);
    ft.n_vertices = static_cast<Py_ssize_t>(py::len(a.attr(n.points)));
    ft.image = im.attr(n.file_name);
    py::object parent = im.attr(n.parent);
    const bool is_chip = ps::truth(parent);
    if (is_chip && !parent.attr(n.get)(n.image).is_none()) {
      ft.parent_image = ps::to_str(parent[n.image]);
    }

    if (!dissolve) dissolve = ps::truth(dissolve_chips_arg);
    if (*dissolve && is_chip) {
      py::object pts = parent_frame_points(mod, a, im, n);
      // The key's elements in their written order, as a Python tuple display evaluates them.
      py::object parent_name = ps::to_str(parent.attr(n.get)(n.image));
      py::object key_cid = ps::to_int(cid);
      py::object rounded = mod.attr("np").attr("round")(pts, 3).attr("ravel")().attr("tolist")();
      py::tuple key = py::make_tuple(parent_name, key_cid, py::tuple(rounded));
      const int found = PySet_Contains(seen.ptr(), key.ptr());
      if (found < 0) throw py::error_already_set();
      if (found) continue;
      if (PySet_Add(seen.ptr(), key.ptr()) < 0) throw py::error_already_set();
    }

    py::object xy = g.attr(n.pixel_to_world)(a.attr(n.points));
    py::object coords = to_out(std::move(xy), g.attr(n.crs));
    ft.xy = read_coords(coords, ndarray);
    features.push_back(std::move(ft));
  }

  const bool with_crs = !to_wgs84 && ps::truth(native_crs);

  path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  py::object tmp_name = ps::checked(
      PyNumber_Add(py::object(path.attr("name")).ptr(), py::str(".tmp").ptr()));
  py::object tmp = path.attr("with_name")(tmp_name);

  // The host's rule for replacing a file: the text reaches the disk before the rename, and
  // the rename reaches it after, so a crash leaves the old file or the new one.
  py::module_ files = py::module_::import("ombrin_lintra.files");
  py::object f = py::module_::import("builtins").attr("open")(tmp, "w", "encoding"_a = "utf-8");
  try {
    write_collection(f, features, with_crs ? py::handle(native_crs) : py::handle(), mod);
    files.attr("flush_to_disk")(f);
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  tmp.attr("replace")(path);
  files.attr("sync_folder")(path.attr("parent"));
  return path;
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  ps::translate_core_errors();
  m.doc() = "A LintraDoc as a GeoJSON FeatureCollection of LineStrings in world coordinates.";
  m.attr("json") = py::module_::import("json");
  m.attr("Path") = ps::import_from("pathlib", "Path");
  m.attr("np") = py::module_::import("numpy");
  // The document model's classes and LabelSpace are part of the module's contents; the writer
  // reads the objects it is given, never these names.
  for (const char* name : {"LintraAnnotation", "LintraDoc", "LintraImage"}) {
    m.attr(name) = ps::import_from("ombrin_lintra.data.lintra_json", name);
  }
  for (const char* name : {"GeoRef", "crs_equal", "reproject_fn"}) {
    m.attr(name) = ps::import_from("ombrin_lintra.data.geo", name);
  }
  m.attr("chip_to_parent") = ps::import_from("ombrin_lintra.data.tiling", "chip_to_parent");
  m.attr("LabelSpace") = ps::import_from("ombrin_lintra.labelspace", "LabelSpace");
  m.attr("WGS84") = "EPSG:4326";
  py::list all;
  all.append("write_geojson");
  m.attr("__all__") = all;

  py::module_ mod = m;
  m.def(
      "write_geojson",
      [mod](py::object doc, py::object out, py::object labelspace, py::object to_wgs84,
            py::object dissolve_chips) {
        return write_geojson(mod, std::move(doc), std::move(out), std::move(labelspace),
                             std::move(to_wgs84), std::move(dissolve_chips));
      },
      "doc"_a, "out"_a, "labelspace"_a = py::none(), "to_wgs84"_a = true,
      "dissolve_chips"_a = false,
      "Writes `doc` as a GeoJSON FeatureCollection at `out` (through a '.tmp' sibling) and\n"
      "returns the path. One LineString per annotation, in EPSG:4326 unless to_wgs84 is false,\n"
      "which keeps the images' shared CRS; dissolve_chips drops chip annotations that repeat\n"
      "an earlier one in the parent image's pixel frame.");

  // The module's private helpers, part of its contents; write_geojson runs the same C++
  // functions directly rather than through these names.
  m.def(
      "_class_name",
      [](py::object doc, py::object labelspace, py::object cid) {
        return class_name(doc, labelspace, cid, Names());
      },
      "doc"_a, "labelspace"_a, "cid"_a,
      "The label space's name for `cid`, or the document's when the label space has none.");

  m.def(
      "_parent_frame_points",
      [mod](py::object a, py::object im) { return parent_frame_points(mod, a, im, Names()); },
      "a"_a, "im"_a, "The vertices of annotation `a` in the pixel frame of its chip's parent.");

  m.def(
      "_feature",
      [mod](py::object coords, py::object props) {
        return feature_mapping(coords, std::move(props), ndarray_type(mod));
      },
      "coords"_a, "props"_a, "One LineString Feature mapping with `props` as its properties.");
}
