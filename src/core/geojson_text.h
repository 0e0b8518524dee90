// The layout of the GeoJSON FeatureCollection text: LineString features whose property
// values the caller writes, and the optional legacy "crs" member, in json.dump's form.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json_text.h"

namespace lintra {

class FeatureCollectionText {
 public:
  explicit FeatureCollectionText(JsonStream& out) : out_(out) {}

  // {"type": "FeatureCollection", "features": [
  void begin();
  // One feature up to its open "properties" object; `xy` holds n_vertices (x, y) pairs.
  void begin_feature(const double* xy, size_t n_vertices);
  // The next member of "properties" up to its value, which the caller then writes.
  void property(std::string_view name);
  void end_feature();
  // Closes "features".
  void end_features();
  // , "crs": {"type": "name", "properties": {"name":  (the caller writes the name)
  void begin_crs();
  void end_crs();
  // Closes the collection.
  void end();

  JsonStream& out() { return out_; }

 private:
  JsonStream& out_;
  bool first_feature_ = true;
  bool first_property_ = true;
};

}  // namespace lintra
