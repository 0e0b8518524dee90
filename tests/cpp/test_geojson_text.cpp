/*
 * Compares the exact text that FeatureCollectionText writes through a JsonStream, whose sink
 * callback receives it in pieces. The calls follow the nesting of the JSON: begin, then
 * begin_feature, properties and end_feature for each line, then end_features, an optional crs, and
 * end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/geojson_text.h"
#include "core/json_text.h"

namespace {

TEST(GeoJsonText, CollectionLayout) {
  std::string text;
  // The small size 16 splits the text into many pieces; joined again, they must give the same
  // document.
  lintra::JsonStream s([&](std::string_view p) { text.append(p); }, 16);
  lintra::FeatureCollectionText fc(s);
  fc.begin();
  // Coordinates are flat x, y pairs, so four numbers make two vertices. The values also pin the
  // number format: -0.0 keeps its sign and 1e16 takes an exponent.
  const double a[] = {1.0, 2.5, -0.0, 1e16};
  fc.begin_feature(a, 2);
  // property writes the key alone; its value must follow directly through the stream.
  fc.property("class");
  s.string("road");
  fc.property("n_vertices");
  s.integer(2);
  fc.end_feature();
  // A null pointer is accepted with a count of zero and gives an empty coordinate list.
  fc.begin_feature(nullptr, 0);
  fc.end_feature();
  fc.end_features();
  fc.begin_crs();
  s.string("EPSG:32633");
  fc.end_crs();
  fc.end();
  EXPECT_EQ(text,
            "{\"type\": \"FeatureCollection\", \"features\": ["
            "{\"type\": \"Feature\", \"geometry\": {\"type\": \"LineString\", \"coordinates\": "
            "[[1.0, 2.5], [-0.0, 1e+16]]}, \"properties\": {\"class\": \"road\", "
            "\"n_vertices\": 2}}, "
            "{\"type\": \"Feature\", \"geometry\": {\"type\": \"LineString\", \"coordinates\": "
            "[]}, \"properties\": {}}], "
            "\"crs\": {\"type\": \"name\", \"properties\": {\"name\": \"EPSG:32633\"}}}");
}

// The text of one long line reaches the sink in pieces while its vertices are written.
TEST(GeoJsonText, LongLineIsHandedOverInPieces) {
  std::vector<std::string> pieces;
  lintra::JsonStream s([&](std::string_view p) { pieces.emplace_back(p); }, 64);
  lintra::FeatureCollectionText fc(s);
  fc.begin();
  const std::vector<double> xy(2000, 1.5);
  fc.begin_feature(xy.data(), xy.size() / 2);
  // Counted before end_feature, so these pieces left while vertices were being written. Each
  // vertex after the first adds the 12 characters of ", [1.5, 1.5]", about 12,000 in all, which is
  // also where the 12 in the bound below comes from.
  EXPECT_GT(pieces.size(), 10u);
  // Past the collection's and the feature's opening text, no piece grows beyond one vertex.
  for (size_t i = 1; i < pieces.size(); ++i) EXPECT_LT(pieces[i].size(), 64u + 12u);
  fc.end_feature();
  fc.end_features();
  fc.end();
  std::string text;
  for (const auto& p : pieces) text += p;
  std::string coords;
  for (size_t i = 0; i < 1000; ++i) coords += i ? ", [1.5, 1.5]" : "[1.5, 1.5]";
  EXPECT_EQ(text, "{\"type\": \"FeatureCollection\", \"features\": [{\"type\": \"Feature\", "
                  "\"geometry\": {\"type\": \"LineString\", \"coordinates\": [" + coords +
                  "]}, \"properties\": {}}]}");
}

TEST(GeoJsonText, EmptyCollection) {
  std::string text;
  lintra::JsonStream s([&](std::string_view p) { text.append(p); });
  lintra::FeatureCollectionText fc(s);
  fc.begin();
  // Going straight to end leaves out the "crs" member altogether.
  fc.end_features();
  fc.end();
  EXPECT_EQ(text, "{\"type\": \"FeatureCollection\", \"features\": []}");
}

}  // namespace
