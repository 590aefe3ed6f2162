#pragma once
// The application's fixed configuration: identity, the main window and the content security
// policy of the page (the updater's settings are build settings of src/app/updater). Built once
// at start-up; nothing changes it later.
#include <string>
#include <string_view>

#include "app/assets.hpp"
#include "util/result.hpp"
#include "util/version.hpp"

namespace cvw::app {

inline constexpr const char* kProductName = "Corvelle Works SQL";
inline constexpr const char* kIdentifier = "com.corvelleworks.sql";

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = kProductName;
  int width = 1440, height = 940;
  int min_width = 900, min_height = 620;
  bool background_throttling = false;
};

// Where the page may connect besides its own origin (build settings, none by default).
struct PageConnections {
  std::string assistant;  // base address of the hosted chat service
  std::string feedback;   // base address of the feedback service
  std::string analytics;  // the collection endpoint
};

struct AppContext {
  std::string product_name = kProductName;
  std::string version = std::string(util::program_version());
  std::string identifier = kIdentifier;
  std::string description = "Corvelle Works SQL: a local SQLite and CSV workspace";
  std::string package_name = "corvelle-works-sql";
  WindowConfig window;
  // Sent with every asset of the page.
  std::string content_security_policy;
  const AssetTable* assets = nullptr;
};

// The policy for the page: scripts only from its own origin, inline styles (the component
// toolkit and the editor inject them), data and blob images, and connections to its own origin
// and exactly the configured addresses. An address that is not a plain http(s) URL is refused.
Result<std::string> content_security_policy(const PageConnections& connections);

// The configuration of this build, with the embedded front end.
Result<AppContext> build_app_context();

}  // namespace cvw::app
