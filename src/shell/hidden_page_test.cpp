#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "shell/shell_parts.hpp"

namespace cvw::shell {
namespace {

// The ids are WebKit's own and change between its versions; one it no longer lists would leave
// a hidden window throttled without any other sign.
TEST(HiddenPage, FeaturesAreOnesThisWebKitLists) {
  std::set<std::string> listed;
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    listed.insert(webkit_feature_get_identifier(webkit_feature_list_get(features, i)));
  }
  for (auto id : kHiddenPageFeatures) EXPECT_TRUE(listed.count(std::string(id))) << "WebKit lists no feature " << id;

  WebKitSettings* settings = webkit_settings_new();
  auto kept = keep_hidden_page_running(settings);
  EXPECT_TRUE(kept) << kept.error();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string id = webkit_feature_get_identifier(feature);
    if (std::ranges::find(kHiddenPageFeatures, id) != kHiddenPageFeatures.end()) {
      EXPECT_FALSE(webkit_settings_get_feature_enabled(settings, feature)) << id << " is still on";
    }
  }
  g_object_unref(settings);
  webkit_feature_list_unref(features);
}

}  // namespace
}  // namespace cvw::shell
