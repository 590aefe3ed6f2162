/*
 * Checks what start-up decides before any window exists: which mode the arguments select, how the
 * application context is built, and what policy and data folder follow from it. The entry tests
 * pass their own builders into `program_entry` and `build_context_on_own_thread`, so results and
 * failures can be provoked without a real shell. The context tests call `build_app_context`
 * directly and compare its fixed values, including the version an MCP client is told. The data
 * folder test changes the process-wide environment and puts it back at its end.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include "app/app_config.hpp"
#include "mcp/dispatcher.hpp"

namespace cvw::app {
namespace {

TEST(Entry, OnlyAnExactMcpArgumentSelectsTheBridge) {
  struct Case { std::vector<std::string> args; bool bridge; };
  for (const auto& [args, bridge] : std::vector<Case>{
           {{"/usr/bin/corvelle-works-sql", "--mcp"}, true},
           {{"corvelle-works-sql", "--verbose", "x", "--mcp"}, true},
           {{"--mcp"}, true},
           {{"corvelle-works-sql"}, false},
           {{"corvelle-works-sql", "--MCP"}, false},
           {{"corvelle-works-sql", "-mcp"}, false},
           {{"corvelle-works-sql", "--mcp=1"}, false},
           {{"corvelle-works-sql", " --mcp"}, false}}) {
    // The last argument labels a failure because it is the one that decides each row; `back()`
    // needs every row to be non-empty.
    EXPECT_EQ(is_bridge_mode(args), bridge) << args.back();
  }
  // The bridge mode creates no window and ends with exit code 0.
  bool built = false;
  // On the desktop path a failing builder would give `kExitStartFailed`, so the flag and the 0
  // together show that the builder was not reached.
  EXPECT_EQ(program_entry({"x", "--mcp"}, [&](const AppContext&, App&) -> Result<std::unique_ptr<DesktopShell>> {
              built = true;
              return fail("no window in bridge mode");
            }),
            0);
  EXPECT_FALSE(built);
}

TEST(Entry, TheContextIsBuiltOnItsOwnLargeThread) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t main_thread = pthread_self();
  // Capturing locals by reference works because the thread is joined before the call returns, so
  // both values are final when checked.
  auto built = build_context_on_own_thread([&]() -> Result<AppContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), main_thread);
    return AppContext{};
  });
  ASSERT_TRUE(built);
  EXPECT_TRUE(other_thread);
  // A lower bound, as the thread library may report more than was requested.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(build_context_on_own_thread([]() -> Result<AppContext> { return fail("no front end"); }).error(),
            "The generated application context failed during its creation: no front end");
  // The exception is caught on the new thread and turned into an error there; escaping the thread
  // function, it would end the process.
  EXPECT_EQ(build_context_on_own_thread([]() -> Result<AppContext> { throw std::runtime_error("boom"); }).error(),
            "The generated application context failed during its creation: boom");
}

TEST(AppContext, CarriesTheIdentityAndTheMainWindow) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->product_name, "Corvelle Works SQL");
  EXPECT_EQ(context->version, "0.1.4");
  EXPECT_EQ(context->identifier, "com.corvelleworks.sql");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.title, "Corvelle Works SQL");
  EXPECT_EQ(std::pair(context->window.width, context->window.height), std::pair(1440, 940));
  EXPECT_EQ(std::pair(context->window.min_width, context->window.min_height), std::pair(900, 620));
  EXPECT_FALSE(context->window.background_throttling);
  ASSERT_NE(context->assets, nullptr);
}

TEST(AppContext, AiApplicationsAreToldTheSameVersion) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  mcp::McpServer server;
  // The `id` makes this a JSON-RPC request, which must be answered; without one it would be a
  // notification.
  auto answer = mcp::handle_mcp_message(util::Json{{"id", 1}, {"method", "initialize"}}, mcp::McpHost{}, server);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["serverInfo"]["version"], context->version);
}

TEST(ContentSecurityPolicy, AllowsOwnOriginAndExactlyTheConfiguredAddresses) {
  const std::string head =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; connect-src ";
  const std::string tail =
      "; media-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";
  EXPECT_EQ(content_security_policy({}).value(), head + "'self'" + tail);
  // The repeated address is listed once, and the last one keeps its path without an added slash,
  // so it matches that exact path only.
  EXPECT_EQ(content_security_policy({"https://api.example.com", "https://api.example.com",
                                     "https://collect.example.net/mp/collect"})
                .value(),
            head + "'self' https://api.example.com https://collect.example.net/mp/collect" + tail);
  // A base address with a path admits the paths below it.
  EXPECT_EQ(content_security_policy({"https://example.com/api", "", ""}).value(),
            head + "'self' https://example.com/api/" + tail);
  for (const char* bad : {"javascript:alert(1)", "ftp://example.com", "https://", "https:///x",
                          "https://x.com; script-src *", "https://x.com 'unsafe-eval'", "https://x.com,evil",
                          "https://*.com", "https://x.com/?q", "https://x.com/\"a"}) {
    // The first and last positions treat paths differently, so rejection is checked in both. A
    // semicolon, for instance, would end `connect-src` and start another directive.
    EXPECT_FALSE(content_security_policy({bad, "", ""})) << bad;
    EXPECT_FALSE(content_security_policy({"", "", bad})) << bad;
  }
}

TEST(DataFolder, FollowsTheXdgRules) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because a later `setenv` may invalidate the pointer from `getenv`.
  const std::string xdg = saved_xdg ? saved_xdg : "";
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(resolve_data_dir("com.corvelleworks.sql").value(), "/tmp/xdg-data/com.corvelleworks.sql");
  const char* home = std::getenv("HOME");
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);  // ignored, as the rules say
  // The expected path can only be formed from an absolute `HOME`.
  if (home && home[0] == '/') {
    EXPECT_EQ(resolve_data_dir("id").value(), std::filesystem::path(home) / ".local/share/id");
  }
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(resolve_data_dir("id").value().is_absolute());
  // If the variable was unset at the start, the `unsetenv` above has already restored that state.
  if (saved_xdg) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
}

}  // namespace
}  // namespace cvw::app
