/*
 * Turns the addresses set at build time into the page's content security policy and stores it with
 * the embedded front end in the application context. build_app_context hands the addresses to
 * content_security_policy, which has connect_source check each one that is set before it joins
 * connect-src. A refused address or a missing index page makes the whole build of the context
 * fail, so no context with a partial policy is returned.
 */
#include "app/app_config.hpp"

#include "app/build_settings.hpp"
#include "util/utf8.hpp"

namespace cvw::app {
namespace {

// A CSP source for an address, or a failure when it could change the policy's meaning.
Result<std::string> connect_source(std::string_view address, bool prefix) {
  // The lower-case copy serves the scheme test alone; the source keeps the spelling of the
  // address.
  const std::string lower = util::ascii_lower(address);
  const bool https = lower.starts_with("https://");
  if (!https && !lower.starts_with("http://")) {
    return fail("The page address " + std::string(address) + " must begin with https:// or http://.");
  }
  const std::size_t host_start = https ? 8 : 7;
  // A * would make the source a wildcard, and bytes outside printable ASCII are refused as well.
  for (unsigned char c : address) {
    // Blanks, separators and quotes would end the source or start another one.
    if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '\'' || c == '"' || c == '?' || c == '#' ||
        c == '\\' || c == '*') {
      return fail("The page address " + std::string(address) + " is not a plain URL.");
    }
  }
  // The search starts after the scheme's two slashes. A slash right there, or nothing at all,
  // means that the host is empty.
  const std::size_t path_start = address.find('/', host_start);
  if (address.size() == host_start || path_start == host_start) {
    return fail("The page address " + std::string(address) + " has no host.");
  }
  // With prefix set, a path of /v1 becomes /v1/. An address without a path stays as it is, since
  // such a source already matches every path on its host.
  std::string source(address);
  // A base address admits every path below it; CSP needs the trailing slash for that.
  if (prefix && path_start != std::string_view::npos && !source.ends_with('/')) source += '/';
  return source;
}

}  // namespace

Result<std::string> content_security_policy(const PageConnections& connections) {
  std::string connect = "'self'";
  struct Address { const std::string& value; bool prefix; };
  for (auto [value, prefix] : {Address{connections.assistant, true}, Address{connections.feedback, true},
                               Address{connections.analytics, false}}) {
    // An address that is not set adds nothing; with none set, the page can connect only to its own
    // origin.
    if (value.empty()) continue;
    auto source = connect_source(value, prefix);
    if (!source) return fail(source.error());
    if (connect.find(" " + *source) == std::string::npos) connect += " " + *source;
  }
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self' data:; connect-src " +
         connect +
         "; media-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
         "frame-ancestors 'none'";
}

Result<AppContext> build_app_context() {
  AppContext context;
  auto policy = content_security_policy(
      PageConnections{kBuildAssistantAddress, kBuildFeedbackAddress, kBuildAnalyticsAddress});
  if (!policy) return fail(policy.error());
  context.content_security_policy = std::move(*policy);
  // Only a pointer is stored, so the table must live as long as the context.
  context.assets = &embedded_assets();
  if (!find_asset(*context.assets, "/index.html")) return fail("The front end has no index.html.");
  return context;
}

}  // namespace cvw::app
