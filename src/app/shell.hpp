#pragma once
// What the command layer needs of the desktop shell, and what the shell hands to it. The shell
// (src/shell) implements this with GTK and WebKit; tests implement it with a fake. Every member
// of Shell may be called from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace cvw::app {

inline constexpr const char* kMainWindow = "main";

// Answers one call of the page, exactly once, from any thread. Answering again does nothing; a
// responder dropped without an answer fails the call, so the page never waits forever.
class Responder {
 public:
  // ok: text is the compact JSON value; otherwise text is the error sentence.
  using Answer = std::function<void(bool ok, std::string text)>;

  Responder() = default;
  explicit Responder(Answer answer) : answer_(std::make_unique<Answer>(std::move(answer))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      abandon();
      answer_ = std::move(other.answer_);
    }
    return *this;
  }
  ~Responder() { abandon(); }

  void resolve(std::string json) { finish(true, std::move(json)); }
  void reject(std::string sentence) { finish(false, std::move(sentence)); }
  void answer(const Result<std::string>& outcome) {
    if (outcome) resolve(*outcome);
    else reject(outcome.error());
  }
  bool answered() const { return !answer_; }

 private:
  void finish(bool ok, std::string text) {
    if (!answer_) return;
    auto answer = std::move(answer_);
    (*answer)(ok, std::move(text));
  }
  void abandon() { finish(false, "The command ended without an answer."); }
  std::unique_ptr<Answer> answer_;
};

// One call of the page: the command's name, its argument object and how to answer it.
struct CommandMessage {
  std::string name;
  // The JSON text of the argument object, as the page sent it.
  std::string args_json = "{}";
  // The page sent raw bytes instead of a JSON object.
  bool bytes_payload = false;
  Responder responder;
};

// A native file dialog: open one existing file or save one file.
struct FileDialog {
  enum class Kind { open, save };
  Kind kind = Kind::open;
  std::string title;
  std::optional<std::string> default_name;
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without dots
  };
  std::optional<Filter> filter;
  // Save dialogs: ask before a chosen file is replaced. Off where the command refuses an
  // existing file anyway.
  bool confirm_overwrite = true;
};

// A dialog's outcome: dismissed (nullopt), or the chosen location as a local path or a URI.
struct DialogChoice {
  std::string location;
  bool is_uri = false;
};

// The application menu as data; the shell builds the native menu from it.
struct MenuItem {
  enum class Kind { own, separator, close_window, quit, undo, redo, cut, copy, paste, select_all,
                    full_screen, minimize, maximize };
  Kind kind = Kind::own;
  std::string id;     // own items
  std::string label;  // own items: shown as written; standard items: the platform's label
  std::optional<std::string> accelerator;  // "CmdOrCtrl+T"
};
struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};
using Menu = std::vector<Submenu>;

class Shell {
 public:
  virtual ~Shell() = default;
  // Whether a window with that label is open, and its title (what the AI-app bridge shows).
  virtual bool has_window(std::string_view label) = 0;
  virtual std::optional<std::string> window_title(std::string_view label) = 0;
  // Sends an event with a JSON payload to the window with that label.
  virtual Status emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
  // Sends an event with a JSON payload to every window.
  virtual Status emit_all(std::string_view event, std::string payload_json) = 0;
  // Asks the event loop to exit with the code; the request passes the exit hook first.
  virtual void request_exit(int code) = 0;
  // Asks the application to exit with code 0 like any exit request (held back until the page
  // approves), and starts the (replaced) executable anew once it has ended.
  virtual void request_restart() = 0;
  // Hands a web or mail link to the user's default application.
  virtual Status open_url(const std::string& url) = 0;
  // Shows a native dialog and blocks the calling worker until the user closes it. Never call it
  // on the main thread.
  virtual Result<std::optional<DialogChoice>> show_file_dialog(const FileDialog& dialog) = 0;
  // Installs the menu of every window.
  virtual Status install_menu(const Menu& menu) = 0;
};

}  // namespace cvw::app
