/*
 * Walks the linked WebKit's feature list once, switches off the features named in
 * kHiddenPageFeatures and strikes each found id from a list of missing ones; what stays there
 * becomes the error.
 */
#include "shell/shell_parts.hpp"

#include <algorithm>

namespace cvw::shell {

Status keep_hidden_page_running(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  std::vector<std::string_view> missing(kHiddenPageFeatures.begin(), kHiddenPageFeatures.end());
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (auto it = std::ranges::find(missing, id); it != missing.end()) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      missing.erase(it);
    }
  }
  // The features belong to this list, so none is used after it; `missing` views constants instead
  // and stays valid for the message.
  webkit_feature_list_unref(features);
  if (missing.empty()) return {};
  std::string names;
  for (auto id : missing) names += (names.empty() ? "" : ", ") + std::string(id);
  return fail("this WebKit has no feature " + names + ".");
}

}  // namespace cvw::shell
