/*
 * Writes the collection piece by piece into a borrowed JsonStream, with two flags deciding where
 * separators go. Nothing checks the call order: begin; per feature begin_feature, then property
 * and the caller's value in turn, then end_feature; after the last one end_features, optionally
 * the crs pair, and end.
 */
#include "core/geojson_text.h"

namespace lintra {

void FeatureCollectionText::begin() {
  out_.raw("{\"type\": \"FeatureCollection\", \"features\": [");
  first_feature_ = true;
}

void FeatureCollectionText::begin_feature(const double* xy, size_t n_vertices) {
  if (!first_feature_) out_.sep();
  first_feature_ = false;
  out_.raw("{\"type\": \"Feature\", \"geometry\": {\"type\": \"LineString\", \"coordinates\": [");
  for (size_t i = 0; i < n_vertices; ++i) {
    if (i) out_.sep();
    out_.raw("[").number(xy[2 * i]).sep().number(xy[2 * i + 1]).raw("]");
    // A line of millions of vertices must not be held as text all at once.
    out_.maybe_flush();
  }
  out_.raw("]}, \"properties\": {");
  // Reset for each feature, so its first member gets no separator.
  first_property_ = true;
}

void FeatureCollectionText::property(std::string_view name) {
  if (!first_property_) out_.sep();
  first_property_ = false;
  out_.key(name);
}

void FeatureCollectionText::end_feature() {
  out_.raw("}}");
  out_.maybe_flush();
}

void FeatureCollectionText::end_features() { out_.raw("]"); }

void FeatureCollectionText::begin_crs() {
  out_.raw(", \"crs\": {\"type\": \"name\", \"properties\": {\"name\": ");
}

void FeatureCollectionText::end_crs() { out_.raw("}}"); }

void FeatureCollectionText::end() {
  out_.raw("}");
  out_.flush();
}

}  // namespace lintra
