#include "app/entry.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/instance.hpp"
#include "app/mcp_hooks.hpp"
#include "app/shutdown.hpp"
#include "util/files.hpp"
#include "util/memory.hpp"
#include "util/worker_pool.hpp"

namespace cvw::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<Result<AppContext>()>* build;
  std::optional<Result<AppContext>> outcome;
};

void* build_context_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->outcome = (*job->build)();
  } catch (const std::exception& e) {
    job->outcome = fail(e.what());
  } catch (...) {
    job->outcome = fail("unknown fault");
  }
  return nullptr;
}

int run_desktop(const ShellBuilder& build_shell) {
  // AI applications' connections and the page's own files share one descriptor table; a failure
  // leaves the usual limit, which the MCP server's connection cap stays well within.
  (void)util::raise_descriptor_limit();
  // Large request bodies and answers of AI applications go back to the system once freed.
  util::map_large_blocks_apart();
  // Lives until the process ends: workers may still run when the event loop returns.
  static util::WorkerPool pool;
  auto context = build_context_on_own_thread();
  if (!context) {
    std::cerr << context.error() << "\n";
    return kExitStartFailed;
  }
  static App app(std::move(*context), pool);
  if (auto dir = resolve_data_dir(app.context().identifier); !dir) {
    app.startup_fault = dir.error();
  } else if (auto claimed = claim_data_folder(*dir); !claimed) {
    app.startup_fault = claimed.error();  // shown by the shell's start-up dialog
  } else if (!*claimed) {
    std::cerr << "Corvelle Works SQL already runs with the data folder " << dir->string() << ".\n";
    return 0;
  } else {
    app.instance = std::move(*claimed);
  }
  auto shell = build_shell(app.context(), app);
  if (!shell) {
    std::cerr << "Could not start Corvelle Works SQL: " << shell.error() << "\n";
    return kExitStartFailed;
  }
  app.attach(**shell);
  DesktopShell& desktop = **shell;
  if (app.instance) {
    if (auto listening = app.instance->listen([&desktop] { desktop.raise_window(); }); !listening) {
      std::cerr << "A later start cannot reach this instance: " << listening.error() << "\n";
    }
  }
  const int code = desktop.run();
  const bool idle = shut_down(app);
  // The lock goes before a replacement starts, so the new executable is not a second instance.
  app.instance.reset();
  desktop.after_exit();
  // The shell stays alive: a worker past the bound may still hold a reference to it.
  shell->release();
  if (!idle) {
    // Such a worker (a dialog without its loop) would hold the pool's destructor forever;
    // everything that can be cleaned up has been.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace

bool is_bridge_mode(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--mcp") return true;
  }
  return false;
}

Result<AppContext> build_context_on_own_thread(const std::function<Result<AppContext>()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.outcome || !*job.outcome) {
    const std::string cause = job.outcome ? job.outcome->error() : "no result";
    return fail("The generated application context failed during its creation: " + cause);
  }
  return std::move(**job.outcome);
}

int program_entry(const std::vector<std::string>& args, const ShellBuilder& build_shell) {
  if (is_bridge_mode(args)) {
    run_mcp_bridge_entry();
    return 0;
  }
  return run_desktop(build_shell);
}

}  // namespace cvw::app
