/*
 * Carries out the workspace commands that open and connect sources, run SQL, list schemas, and
 * import, save or export data. A handler decodes its arguments one by one, returns the first
 * failure as it stands, and otherwise answers with JSON text. Where a source id may be local or
 * remote, is_remote_id picks the engine or the remote implementation. Handlers that show a file
 * dialog decode their arguments first, so a malformed request fails before the user is asked for
 * anything. The values returned by app.work->enter() are held for a scope, and where they are
 * taken differs between handlers.
 */
#include "app/long_commands.hpp"

#include "app/commands.hpp"
#include "engine/execute.hpp"
#include "engine/local_export.hpp"
#include "engine/result_model.hpp"
#include "engine/save_destination.hpp"
#include "engine/schema.hpp"
#include "engine/source_ops.hpp"
#include "engine/sql_file.hpp"
#include "remote/connect.hpp"
#include "remote/profile.hpp"
#include "remote/remote_export.hpp"
#include "remote/remote_schema.hpp"
#include "remote/runner.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace cvw::app {
namespace {

// The answer when the user cancels a dialog: JSON null, a success rather than a failure.
constexpr const char* kNull = "null";
constexpr const char* kNotAPath = "URL is not a valid path";

// Sets four fields and leaves the rest of FileDialog at its defaults; a caller that needs another
// value, as open_dialog does for confirm_overwrite, changes it on the returned dialog.
FileDialog make_dialog(FileDialog::Kind kind, std::string title, std::optional<std::string> name,
                       std::optional<FileDialog::Filter> filter) {
  return FileDialog{kind, std::move(title), std::move(name), std::move(filter)};
}

std::string record(const engine::SourceRecord& r) { return engine::source_record_json(r); }

// --- serde-like field decoding from a parsed value ---

using Json = util::Json;

std::string type_fault(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// One expected field: its name in the JSON object and the type its value must have. The position
// in the list matters as well, since it is the index in struct_fields' result.
struct Field {
  const char* name;
  enum Type { string, boolean, u64 } type;
};

// The fields of one struct, as an object (by name) or an array (by position).
Result<std::vector<const Json*>> struct_fields(const Json& value, std::string_view name,
                                               std::initializer_list<Field> fields) {
  // The result holds pointers into value, which must outlive them, in the order of the field list
  // for both forms. For CsvOptions, {"header":true,"delimiter":";"} and [";",true] both give the
  // delimiter at index 0 and the header at index 1.
  std::vector<const Json*> out;
  const std::string expected = "struct " + std::string(name);
  if (value.is_array()) {
    // An array must match the field count exactly. An object may carry further names, which are
    // ignored because only the listed ones are looked up.
    if (value.size() != fields.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + expected + " with " +
                  std::to_string(fields.size()) + " elements");
    }
    for (const auto& v : value) out.push_back(&v);
  } else if (value.is_object()) {
    for (const auto& f : fields) {
      auto it = value.find(f.name);
      if (it == value.end()) return fail("missing field `" + std::string(f.name) + "`");
      out.push_back(&*it);
    }
  } else {
    return fail(type_fault(value, expected));
  }
  // Types are checked in a second pass, so a missing field is reported before a wrong type in
  // another one. Callers rely on this pass when they call get without checking again.
  std::size_t i = 0;
  for (const auto& f : fields) {
    const Json& v = *out[i++];
    switch (f.type) {
      case Field::string:
        if (!v.is_string()) return fail(type_fault(v, "a string"));
        break;
      case Field::boolean:
        if (!v.is_boolean()) return fail(type_fault(v, "a boolean"));
        break;
      case Field::u64:
        // The order of the tests picks the message: 3 passes, -1 is an integer but not unsigned
        // and so an invalid value, and 1.5 or "3" is an invalid type. The unsigned test must come
        // first because is_number_integer is also true for unsigned numbers.
        if (v.is_number_unsigned()) break;
        if (v.is_number_integer()) return fail("invalid value: " + describe_json_value(v) + ", expected u64");
        return fail(type_fault(v, "u64"));
    }
  }
  return out;
}

// Decodes the JSON array under key, stopping at the first element that fails; an empty array gives
// an empty vector. T can't be deduced from a lambda, so callers name it.
template <class T>
Result<std::vector<T>> decode_array(const CommandArgs& args, std::string_view key,
                                    const std::function<Result<T>(const Json&)>& element) {
  auto value = args.value(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_array()) return fail(args.invalid(key, type_fault(**value, "a sequence")));
  std::vector<T> out;
  for (const auto& v : **value) {
    auto decoded = element(v);
    // The element function returns only the bare reason; the argument's key is added here, once
    // for all element types.
    if (!decoded) return fail(args.invalid(key, decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

// Its failures don't name the argument, because decode_csv_options wraps them with the key.
Result<engine::CsvOptions> csv_options_from(const Json& value) {
  // The order of this list fixes the indexes used below: 0 is the delimiter, 1 the header.
  auto f = struct_fields(value, "CsvOptions", {{"delimiter", Field::string}, {"header", Field::boolean}});
  if (!f) return fail(f.error());
  return engine::CsvOptions{(*f)[0]->get<std::string>(), (*f)[1]->get<bool>()};
}

}  // namespace

// --- dialogs ---

FileDialog open_dialog(bool create, const std::optional<std::string>& kind) {
  using K = FileDialog::Kind;
  // Creating takes precedence: kind is not looked at when create is set.
  if (create) {
    // A new database never replaces a file, so the dialog offers no overwriting.
    auto dialog = make_dialog(K::save, "Create SQLite database", "Untitled.sqlite",
                              FileDialog::Filter{"SQLite database", {"sqlite", "db", "sqlite3"}});
    dialog.confirm_overwrite = false;
    return dialog;
  }
  // An absent kind compares unequal to each of these names, so it falls through, like an unknown
  // one, to the combined filter at the end.
  if (kind == "sqlite") {
    return make_dialog(K::open, "Open SQLite database", std::nullopt,
                       FileDialog::Filter{"SQLite database", {"sqlite", "sqlite3", "db"}});
  }
  if (kind == "csv") {
    return make_dialog(K::open, "Open CSV or TSV file", std::nullopt, FileDialog::Filter{"CSV / TSV", {"csv", "tsv"}});
  }
  if (kind == "sql") return make_dialog(K::open, "Open SQL file", std::nullopt, FileDialog::Filter{"SQL", {"sql"}});
  return make_dialog(K::open, "Open data or SQL", std::nullopt,
                     FileDialog::Filter{"SQLite, CSV, TSV or SQL", {"sqlite", "sqlite3", "db", "csv", "tsv", "sql"}});
}

// Empty for an unknown kind, which sql_connection_file turns into its own failure. These dialogs
// carry no filter, so they name no file extensions.
std::optional<FileDialog> connection_file_dialog(std::string_view kind) {
  const char* title = kind == "key"     ? "Choose SSH private key (unlock encrypted keys in your SSH agent)"
                      : kind == "hosts" ? "Choose trusted SSH known_hosts file"
                      : kind == "ca"    ? "Choose database TLS CA certificate"
                                        : nullptr;
  if (!title) return std::nullopt;
  return make_dialog(FileDialog::Kind::open, title, std::nullopt, std::nullopt);
}

FileDialog save_csv_dialog() {
  return make_dialog(FileDialog::Kind::save, "Save edited CSV (original is unchanged unless you select it)",
                     "edited.csv", FileDialog::Filter{"CSV / TSV", {"csv", "tsv"}});
}

FileDialog save_query_dialog() {
  return make_dialog(FileDialog::Kind::save, "Save SQL query", "query.sql", FileDialog::Filter{"SQL", {"sql"}});
}

// The format serves as both the suggested extension and the filter: "csv" suggests results.csv. It
// is not checked here; sql_export lets only csv and json through.
FileDialog export_dialog(std::string_view format) {
  return make_dialog(FileDialog::Kind::save, "Re-run read-only query and export all rows",
                     "results." + std::string(format), FileDialog::Filter{"Query results", {std::string(format)}});
}

Result<std::filesystem::path> chosen_path(const DialogChoice& choice) {
  if (!choice.is_uri) return std::filesystem::path(choice.location);
  std::string_view uri = choice.location;
  // The scheme is compared without regard to case. For a location shorter than seven characters
  // substr yields what there is, and the comparison fails.
  if (!util::ascii_lower(uri.substr(0, 7)).starts_with("file://")) return fail(kNotAPath);
  uri.remove_prefix(7);
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return fail(kNotAPath);
  const std::string host = util::ascii_lower(uri.substr(0, slash));
  if (!host.empty() && host != "localhost") return fail(kNotAPath);
  // The slash itself stays, so the resulting path is absolute.
  uri.remove_prefix(slash);
  // The query and fragment are cut before decoding, so an escaped %3F or %23 remains part of the
  // file name. Without either mark find_first_of gives npos, and the whole text is kept.
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    // An escape needs two hex digits after the percent sign. Anything else, such as "%zz" or a
    // percent sign at the end, is kept literally.
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
      // For %20 this is 2 * 16 + 0 = 32, a space. Characters outside ASCII arrive as several
      // escapes and are put together byte by byte: %C3%A9 becomes the two bytes of é. The result
      // is not decoded again, so %2520 gives %20.
      path += static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
      i += 2;
    } else {
      path += uri[i];
    }
  }
  return std::filesystem::path(path);
}

// There are three outcomes: a failure of the dialog or of its location, an empty optional when
// nothing was chosen, or the path. Callers must test the inner optional before using it.
Result<std::optional<std::filesystem::path>> show_file_dialog(App& app, const FileDialog& dialog) {
  // The lambda limits the entered scope to the dialog call; it has ended by the time the choice is
  // examined, and handlers with work left enter again themselves.
  auto choice = [&] {
    auto open = app.work->enter();
    return app.shell().show_file_dialog(dialog);
  }();
  if (!choice) return fail(choice.error());
  if (!*choice) return std::optional<std::filesystem::path>();
  auto path = chosen_path(**choice);
  if (!path) return fail(path.error());
  return std::optional<std::filesystem::path>(std::move(*path));
}

// --- structured arguments ---

Result<engine::CsvOptions> decode_csv_options(const CommandArgs& args, std::string_view key) {
  auto value = args.value(key);
  if (!value) return fail(value.error());
  auto options = csv_options_from(**value);
  if (!options) return fail(args.invalid(key, options.error()));
  return options;
}

// Each column is an object or a three-element array: [2,"price","REAL"] means source 2, name
// "price", type "REAL". In the object form the type's key is dataType.
Result<std::vector<engine::ImportColumn>> decode_import_columns(const CommandArgs& args, std::string_view key) {
  return decode_array<engine::ImportColumn>(args, key, [](const Json& v) -> Result<engine::ImportColumn> {
    auto f = struct_fields(v, "ImportColumn",
                           {{"source", Field::u64}, {"name", Field::string}, {"dataType", Field::string}});
    if (!f) return fail(f.error());
    return engine::ImportColumn{(*f)[0]->get<std::uint64_t>(), (*f)[1]->get<std::string>(), (*f)[2]->get<std::string>()};
  });
}

// An edit holds row, column and new text in that order, so [3,1,"x"] puts "x" at row 3, column 1.
// The numbers are only checked to be unsigned here, not to lie within the file.
Result<std::vector<engine::CsvEdit>> decode_csv_edits(const CommandArgs& args, std::string_view key) {
  return decode_array<engine::CsvEdit>(args, key, [](const Json& v) -> Result<engine::CsvEdit> {
    auto f = struct_fields(v, "CsvEdit", {{"row", Field::u64}, {"column", Field::u64}, {"value", Field::string}});
    if (!f) return fail(f.error());
    return engine::CsvEdit{(*f)[0]->get<std::uint64_t>(), (*f)[1]->get<std::uint64_t>(), (*f)[2]->get<std::string>()};
  });
}

// --- sources and SQL ---

Result<std::string> sql_open(App& app, const CommandArgs& args) {
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto create = args.boolean("create");
  if (!create) return fail(create.error());
  auto kind = args.optional_string("kind");
  if (!kind) return fail(kind.error());
  // The dialog is shown only once all arguments have decoded, and it already reflects create, so
  // the choice of operation below agrees with what the user was offered.
  auto path = show_file_dialog(app, open_dialog(*create, *kind));
  if (!path) return fail(path.error());
  if (!*path) return kNull;
  auto opened = *create ? engine::create_database(**state, **path) : engine::open_source(**state, **path, false);
  if (!opened) return fail(opened.error());
  return record(*opened);
}

Result<std::string> sql_open_recent(App& app, const CommandArgs& args) {
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto id = args.string("id");
  if (!id) return fail(id.error());
  auto opened = engine::open_recent_source(**state, *id);
  if (!opened) return fail(opened.error());
  return record(*opened);
}

Result<std::string> sql_analysis(App& app, const CommandArgs& args) {
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto opened = engine::open_analysis_database(**state);
  if (!opened) return fail(opened.error());
  return record(*opened);
}

// The source is resolved before enabled is decoded, so a bad source is the failure reported when
// both are wrong.
Result<std::string> sql_writable(App& app, const CommandArgs& args) {
  auto target = source_target(app, args);
  if (!target) return fail(target.error());
  const auto& [state, remote, id] = *target;
  auto enabled = args.boolean("enabled");
  if (!enabled) return fail(enabled.error());
  // Both calls give the same result type, a source record, so the rest of the handler needs no
  // distinction.
  auto changed = is_remote_id(id) ? remote::set_remote_writable(*remote, id, *enabled)
                                  : engine::set_local_writable(*state, id, *enabled);
  if (!changed) return fail(changed.error());
  return record(*changed);
}

Result<std::string> sql_connect(App& app, const CommandArgs& args) {
  auto remote = args.shared("remote", app.remote);
  if (!remote) return fail(remote.error());
  auto value = args.value("request");
  if (!value) return fail(value.error());
  auto request = remote::connect_request_from_value(**value);
  if (!request) return fail(args.invalid("request", request.error()));
  // Entered only once the request has decoded; it then covers the whole connection attempt.
  auto running = app.work->enter();
  auto connected = remote::connect_remote(**remote, *request);
  if (!connected) return fail(connected.error());
  return record(*connected);
}

namespace {

// Shared by sql_execute and sql_readonly, which differ in read_only and in whether an offset is
// expected.
Result<std::string> run_sql(App& app, const CommandArgs& args, bool read_only) {
  auto running = app.work->enter();
  auto target = source_target(app, args);
  if (!target) return fail(target.error());
  const auto& [state, remote, id] = *target;
  auto sql = args.string("sql");
  if (!sql) return fail(sql.error());
  // A read-only run starts at 0 and never looks at an offset argument, so leaving it out, or
  // sending a malformed one, is no failure there.
  std::uint64_t offset = 0;
  if (!read_only) {
    auto given = args.unsigned_integer("offset");
    if (!given) return fail(given.error());
    offset = *given;
  }
  // The remote call wraps its outcome, so only its result member is serialised; both kinds of
  // source then answer with the same JSON shape.
  if (is_remote_id(id)) {
    auto run = remote::execute_remote(*remote, id, *sql, offset, read_only);
    if (!run) return fail(run.error());
    return engine::execute_result_json(run->result);
  }
  // The assistant's read-only runs use a separate connection under its deadline.
  auto run = engine::execute_local(*state, id, *sql, offset, read_only, false);
  if (!run) return fail(run.error());
  return engine::execute_result_json(*run);
}

}  // namespace

Result<std::string> sql_execute(App& app, const CommandArgs& args) { return run_sql(app, args, false); }
Result<std::string> sql_readonly(App& app, const CommandArgs& args) { return run_sql(app, args, true); }

Result<std::string> sql_schema(App& app, const CommandArgs& args) {
  auto running = app.work->enter();
  auto target = source_target(app, args);
  if (!target) return fail(target.error());
  const auto& [state, remote, id] = *target;
  auto listing = is_remote_id(id) ? remote::remote_schema(*remote, id) : engine::local_schema(*state, id, false);
  if (!listing) return fail(listing.error());
  return engine::schema_listing_json(*listing);
}

Result<std::string> sql_connection_file(App& app, const CommandArgs& args) {
  auto kind = args.string("kind");
  if (!kind) return fail(kind.error());
  auto dialog = connection_file_dialog(*kind);
  // An unknown kind fails here, before any dialog appears.
  if (!dialog) return fail("Choose an SSH key or TLS CA certificate.");
  auto path = show_file_dialog(app, *dialog);
  if (!path) return fail(path.error());
  if (!*path) return kNull;
  // A path on Linux may hold bytes that aren't UTF-8, which JSON text can't carry, so it is
  // converted before quoting.
  return util::json_string(util::lossy_utf8((*path)->string()));
}

// --- files ---

Result<std::string> sql_preview(App& app, const CommandArgs& args) {
  // Entered before the arguments are decoded, unlike in the handlers that wait for a dialog first.
  auto running = app.work->enter();
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto id = args.string("id");
  if (!id) return fail(id.error());
  auto options = decode_csv_options(args, "options");
  if (!options) return fail(options.error());
  auto offset = args.unsigned_integer("offset");
  if (!offset) return fail(offset.error());
  auto preview = engine::preview_csv(**state, *id, *options, *offset);
  if (!preview) return fail(preview.error());
  return engine::csv_preview_json(*preview);
}

// Answers with the number of imported rows. No dialog is involved: the source and the target
// database are both named by id arguments, and the options, table, columns and fingerprint all
// come from the request.
Result<std::string> sql_import_csv(App& app, const CommandArgs& args) {
  auto running = app.work->enter();
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto id = args.string("id");
  if (!id) return fail(id.error());
  auto database = args.string("database");
  if (!database) return fail(database.error());
  auto options = decode_csv_options(args, "options");
  if (!options) return fail(options.error());
  auto table = args.string("table");
  if (!table) return fail(table.error());
  auto columns = decode_import_columns(args, "columns");
  if (!columns) return fail(columns.error());
  auto fingerprint = args.string("fingerprint");
  if (!fingerprint) return fail(fingerprint.error());
  auto rows = engine::import_csv(**state, *id, *database, *options, *table, *columns, *fingerprint);
  if (!rows) return fail(rows.error());
  // A plain decimal number is already valid JSON, so no quoting is needed.
  return std::to_string(*rows);
}

Result<std::string> sql_save_csv(App& app, const CommandArgs& args) {
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto id = args.string("id");
  if (!id) return fail(id.error());
  auto options = decode_csv_options(args, "options");
  if (!options) return fail(options.error());
  auto fingerprint = args.string("fingerprint");
  if (!fingerprint) return fail(fingerprint.error());
  // Edits are decoded before the dialog, so a malformed one is reported while nothing has been
  // chosen or written.
  auto edits = decode_csv_edits(args, "edits");
  if (!edits) return fail(edits.error());
  auto path = show_file_dialog(app, save_csv_dialog());
  if (!path) return fail(path.error());
  if (!*path) return kNull;
  // Entered after the dialog, so the time the user takes to choose counts only under the dialog's
  // own scope; from here it covers both the writing and the reopening.
  auto running = app.work->enter();
  if (auto saved = engine::save_edited_csv(**state, *id, **path, *options, *fingerprint, *edits); !saved) {
    return fail(saved.error());
  }
  // The saved file becomes (or stays) an open source; a failure here leaves it written.
  auto opened = engine::open_source(**state, **path, false);
  if (!opened) return fail(opened.error());
  return record(*opened);
}

Result<std::string> sql_read_file(App& app, const CommandArgs& args) {
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto id = args.string("id");
  if (!id) return fail(id.error());
  auto text = engine::read_sql_file(**state, *id);
  if (!text) return fail(text.error());
  // The file's text may contain bytes that aren't valid UTF-8; they are converted first because
  // the answer must be JSON text.
  return util::json_string(util::lossy_utf8(*text));
}

Result<std::string> sql_save_query(App& app, const CommandArgs& args) {
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto text = args.string("text");
  if (!text) return fail(text.error());
  auto path = show_file_dialog(app, save_query_dialog());
  if (!path) return fail(path.error());
  if (!*path) return kNull;
  auto running = app.work->enter();
  // Saving returns the source record itself, so no separate open follows as it does in
  // sql_save_csv.
  auto saved = engine::save_sql_file(**state, **path, *text);
  if (!saved) return fail(saved.error());
  return record(*saved);
}

// Runs the query again and writes its rows to the chosen file, answering with the row count. The
// source, SQL and format are all settled before the dialog opens.
Result<std::string> sql_export(App& app, const CommandArgs& args) {
  auto target = source_target(app, args);
  if (!target) return fail(target.error());
  const auto& [state, remote, id] = *target;
  auto sql = args.string("sql");
  if (!sql) return fail(sql.error());
  auto format = args.string("format");
  if (!format) return fail(format.error());
  // Must come before the dialog, which uses the format as the file's extension.
  if (*format != "csv" && *format != "json") return fail("Choose CSV or JSON.");
  auto path = show_file_dialog(app, export_dialog(*format));
  if (!path) return fail(path.error());
  if (!*path) return kNull;
  auto running = app.work->enter();
  std::filesystem::path destination = **path;
  // For a remote source the destination is checked here, before the query is run, and the path the
  // check returns replaces the chosen one. For a local source the chosen path goes to
  // export_local_query unchanged.
  if (is_remote_id(id)) {
    auto allowed = engine::check_save_destination(*state, destination, {*format}, std::nullopt);
    if (!allowed) return fail(allowed.error());
    destination = std::move(*allowed);
  }
  auto rows = is_remote_id(id) ? remote::export_remote_query(*remote, id, *sql, destination, *format)
                                : engine::export_local_query(*state, id, *sql, destination, *format);
  if (!rows) return fail(rows.error());
  return std::to_string(*rows);
}

}  // namespace cvw::app
