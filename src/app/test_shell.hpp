#pragma once
// A Shell for the command layer's tests: records events, exit requests, opened links and the
// installed menu, and answers dialogs from a queue; and an application set up on it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "engine/test_support.hpp"

namespace cvw::app::testing {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string target;  // a label, or "*" for every window
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  bool has_window(std::string_view label) override { return label == "main"; }
  std::optional<std::string> window_title(std::string_view label) override {
    if (label != "main") return std::nullopt;
    return "Corvelle Works SQL";
  }
  Status emit_to(std::string_view label, std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    if (!emit_failure.empty()) return fail(emit_failure);
    events.push_back({std::string(label), std::string(event), std::move(payload)});
    return {};
  }
  Status emit_all(std::string_view event, std::string payload) override { return emit_to("*", event, payload); }
  void request_exit(int code) override {
    std::lock_guard lock(mutex);
    exit_requests.push_back(code);
  }
  void request_restart() override { ++restarts; }
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    if (!open_failure.empty()) return fail(open_failure);
    opened.push_back(url);
    return {};
  }
  Result<std::optional<DialogChoice>> show_file_dialog(const FileDialog& dialog) override {
    if (while_shown) while_shown();
    std::lock_guard lock(mutex);
    dialogs.push_back(dialog);
    if (!dialog_fault.empty()) throw std::runtime_error(dialog_fault);
    if (choices.empty()) return std::optional<DialogChoice>();
    auto next = choices.front();
    choices.pop_front();
    return next;
  }
  Status install_menu(const Menu& installed) override {
    if (!menu_failure.empty()) return fail(menu_failure);
    menu = installed;
    ++menus_installed;
    return {};
  }

  std::vector<Event> taken_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  std::mutex mutex;
  std::vector<Event> events;
  std::vector<int> exit_requests;
  std::vector<std::string> opened;
  std::vector<FileDialog> dialogs;
  std::deque<std::optional<DialogChoice>> choices;
  // Runs on the worker that shows a dialog, before it is answered: the user still choosing.
  std::function<void()> while_shown;
  Menu menu;
  int menus_installed = 0;
  int restarts = 0;
  std::string emit_failure, open_failure, menu_failure;
  std::string dialog_fault;  // thrown by the next dialogs, as a fault in a command's body would be
};

// A responder that keeps what it was told.
struct Answer {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::pair<bool, std::string>>> value =
      std::make_shared<std::optional<std::pair<bool, std::string>>>();
  Responder responder() {
    return Responder([m = mutex, v = value](bool ok, std::string text) {
      std::lock_guard lock(*m);
      *v = std::pair{ok, std::move(text)};
    });
  }
  std::optional<std::pair<bool, std::string>> get() const {
    std::lock_guard lock(*mutex);
    return *value;
  }
};

// An application on a fresh data folder, set up as the shell would after creating the window.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    app.attach(shell);
    auto ready = app.setup();
    ASSERT_TRUE(ready) << ready.error();
  }
  // The answer of a task command, waiting up to 20 s for its worker.
  static std::optional<std::pair<bool, std::string>> wait(const Answer& answer) {
    for (int i = 0; i < 20000 && !answer.get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return answer.get();
  }
  engine::testing::TempDir dir;
  util::WorkerPool pool;
  FakeShell shell;
  App app{AppContext{}, pool};
};

}  // namespace cvw::app::testing
