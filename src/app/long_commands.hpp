#pragma once
// The bodies of the commands that touch files, dialogs or databases. They run on the worker
// pool; a body that shows a dialog holds its worker until the user closes it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/args.hpp"
#include "app/shell.hpp"
#include "engine/csv_import.hpp"
#include "engine/csv_preview.hpp"
#include "engine/csv_save.hpp"
#include "util/result.hpp"

namespace cvw::app {

// The dialog of sql_open: the create dialog, or the open dialog chosen by kind.
FileDialog open_dialog(bool create, const std::optional<std::string>& kind);
// The dialog of sql_connection_file, or nothing for a kind other than "key", "hosts" and "ca".
std::optional<FileDialog> connection_file_dialog(std::string_view kind);
FileDialog save_csv_dialog();
FileDialog save_query_dialog();
FileDialog export_dialog(std::string_view format);

// A chosen location as a local path: a file: URL without a host (or with localhost) is
// decoded, any other URL is refused with "URL is not a valid path".
Result<std::filesystem::path> chosen_path(const DialogChoice& choice);

// Shows the dialog; nothing when the user dismissed it (or the application ended meanwhile).
// An open dialog counts as running work, so sql_quit refuses while the user still chooses.
Result<std::optional<std::filesystem::path>> show_file_dialog(App& app, const FileDialog& dialog);

// Structured arguments, decoded with the reader's own descriptions ("missing field `header`").
Result<engine::CsvOptions> decode_csv_options(const CommandArgs& args, std::string_view key);
Result<std::vector<engine::ImportColumn>> decode_import_columns(const CommandArgs& args, std::string_view key);
Result<std::vector<engine::CsvEdit>> decode_csv_edits(const CommandArgs& args, std::string_view key);

Result<std::string> sql_open(App& app, const CommandArgs& args);
Result<std::string> sql_open_recent(App& app, const CommandArgs& args);
Result<std::string> sql_analysis(App& app, const CommandArgs& args);
Result<std::string> sql_writable(App& app, const CommandArgs& args);
Result<std::string> sql_connect(App& app, const CommandArgs& args);
Result<std::string> sql_execute(App& app, const CommandArgs& args);
Result<std::string> sql_readonly(App& app, const CommandArgs& args);
Result<std::string> sql_schema(App& app, const CommandArgs& args);
Result<std::string> sql_connection_file(App& app, const CommandArgs& args);
Result<std::string> sql_preview(App& app, const CommandArgs& args);
Result<std::string> sql_import_csv(App& app, const CommandArgs& args);
Result<std::string> sql_save_csv(App& app, const CommandArgs& args);
Result<std::string> sql_read_file(App& app, const CommandArgs& args);
Result<std::string> sql_save_query(App& app, const CommandArgs& args);
Result<std::string> sql_export(App& app, const CommandArgs& args);

}  // namespace cvw::app
