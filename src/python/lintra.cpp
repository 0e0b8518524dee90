// ombrin_lintra.infer.writers.lintra: a LintraDoc in the package's native JSON format.
// A thin wrapper over LintraDoc.save so that every writer has the same call shape.
#include "python/semantics.h"

namespace py = pybind11;
namespace ps = lintra::pysupport;
using namespace pybind11::literals;

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.doc() = "A LintraDoc written in the native LintraJSON format.";
  m.attr("Path") = ps::import_from("pathlib", "Path");
  // Part of the module's contents; the writer calls the document it is given.
  m.attr("LintraDoc") = ps::import_from("ombrin_lintra.data.lintra_json", "LintraDoc");
  py::list all;
  all.append("write_lintra");
  m.attr("__all__") = all;

  py::module_ mod = m;
  m.def(
      "write_lintra",
      [mod](py::object doc, py::object out_path, py::object indent) {
        py::object path = mod.attr("Path")(out_path);
        path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        doc.attr("save")(path, "indent"_a = indent);
        return path;
      },
      "doc"_a, "out_path"_a, "indent"_a = py::none(),
      "Writes `doc` at `out_path` through LintraDoc.save (creating missing directories) and\n"
      "returns the path.");
}
