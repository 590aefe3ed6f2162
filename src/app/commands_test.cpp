/*
 * Sends named commands with JSON arguments through App::dispatch and compares the success flag and
 * the exact answer text that come back. A fake shell stands in for the desktop: tests queue dialog
 * choices or failures in it and afterwards read which dialogs, links and exit requests it
 * recorded. Sources are opened straight through the engine on files in a temporary folder, so
 * their ids can be spliced into later commands. The argument reader and the dialog descriptions
 * are also tested directly, without an app. The last group builds its own App objects to follow
 * setup(): which file is read first, what a failure leaves behind, and when a command that came
 * early gets its answer.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "app/long_commands.hpp"
#include "app/test_shell.hpp"
#include "engine/csv_preview.hpp"
#include "engine/source_ops.hpp"
#include "engine/test_support.hpp"

namespace cvw::app {
namespace {

using engine::testing::TempDir;
using engine::testing::make_db;
using engine::testing::write_text;
using testing::Answer;
using testing::FakeShell;

using Outcome = std::optional<std::pair<bool, std::string>>;
// The JSON is compared as text, so key order and spacing are part of the expectation.
Outcome ok(std::string json) { return std::pair{true, std::move(json)}; }
// Only the flag separates a refusal from a result. A name that dispatch declines gives nullopt in
// call(), which equals neither ok() nor err().
Outcome err(std::string sentence) { return std::pair{false, std::move(sentence)}; }

class CommandsTest : public testing::AppTest {
 protected:
  // Sends one command and waits for its answer (task commands answer from a worker).
  Outcome call(const std::string& name, const std::string& args = "{}", bool bytes = false) {
    Answer answer;
    CommandMessage message{name, args, bytes, answer.responder()};
    // A false from dispatch becomes nullopt, which keeps "no such command" apart from a command
    // that ran and failed. Tests that dereference the outcome therefore assert it first.
    if (!app.dispatch(message)) return std::nullopt;
    return wait(answer);
  }

  // Writes the file, then opens it as a source and returns its id. With database set, content is
  // SQL that builds a SQLite file; otherwise it is the literal text of the file. A failed open is
  // reported through EXPECT and returns an empty id, because gtest's ASSERT macros cannot be used
  // in a function that returns a value.
  std::string open(const std::string& file, const std::string& content, bool database = false) {
    const auto path = dir / file;
    if (database) make_db(path, content);
    else write_text(path, content);
    auto record = engine::open_source(*app.workspace, path, false);
    EXPECT_TRUE(record) << record.error();
    return record ? record->id : "";
  }

};

// The near misses differ in case, a trailing space, one letter too many or too few, and a hyphen
// for the underscore. The arguments are valid for sql_close, so a loose match would show up as an
// answer.
TEST_F(CommandsTest, MatchesWholeNamesExactly) {
  for (const char* name : {"SQL_CLOSE", "sql_close ", "sql_closex", "sql_clos", "", "Sql_close", "sql-close"}) {
    Answer answer;
    CommandMessage message{name, "{\"id\":\"x\"}", false, answer.responder()};
    EXPECT_FALSE(app.dispatch(message)) << name;
    // An unknown message is left to the shell, which refuses it; nothing ran.
    EXPECT_FALSE(message.responder.answered()) << name;
  }
  EXPECT_EQ(app.workspace->recent.lock().value()->size(), 0u);
  // The table also says where a command runs: closing belongs to the main side, while running SQL
  // is a task that answers from a worker. That difference is why call() waits instead of reading
  // the answer at once.
  EXPECT_EQ(find_command("sql_close")->runs, Runs::main);
  EXPECT_EQ(find_command("sql_execute")->runs, Runs::task);
}

TEST_F(CommandsTest, DecodingFailuresAnswerTheirSentences) {
  struct Case { const char* command; const char* args; bool bytes; const char* sentence; };
  // Arguments are read in a fixed order and the first failure wins: for sql_grant with
  // {"schema":1} the missing id is reported, not the wrong type of schema. A JSON array has no
  // keys, so it counts as a missing key, whereas an explicit null for a required string is a type
  // error. A bytes payload has a sentence of its own.
  for (auto c : std::initializer_list<Case>{
           {"sql_close", "{}", false,
            "invalid args `id` for command `sql_close`: command sql_close missing required key id"},
           {"sql_close", "{\"id\":5}", false,
            "invalid args `id` for command `sql_close`: invalid type: integer `5`, expected a string"},
           {"sql_close", "{\"id\":null}", false,
            "invalid args `id` for command `sql_close`: invalid type: null, expected a string"},
           {"sql_close", "[\"x\"]", false,
            "invalid args `id` for command `sql_close`: command sql_close missing required key id"},
           {"sql_grant", "{\"id\":\"x\",\"schema\":\"true\",\"rows\":true}", false,
            "invalid args `schema` for command `sql_grant`: invalid type: string \"true\", expected a boolean"},
           {"sql_grant", "{\"schema\":1}", false,
            "invalid args `id` for command `sql_grant`: command sql_grant missing required key id"},
           {"sql_grant", "{\"id\":\"x\",\"schema\":true}", false,
            "invalid args `rows` for command `sql_grant`: command sql_grant missing required key rows"},
           {"sql_grant", "", true,
            "invalid args `id` for command `sql_grant`: command sql_grant expected a value for key id but the IPC "
            "call used a bytes payload"},
           {"open_external", "{\"url\":[\"x\"]}", false,
            "invalid args `url` for command `open_external`: invalid type: sequence, expected a string"},
           {"mcp_respond", "{\"id\":\"a\"}", false,
            "invalid args `result` for command `mcp_respond`: command mcp_respond missing required key result"},
           {"mcp_set_enabled", "{\"enabled\":{}}", false,
            "invalid args `enabled` for command `mcp_set_enabled`: invalid type: map, expected a boolean"},
       }) {
    EXPECT_EQ(call(c.command, c.args, c.bytes), err(c.sentence)) << c.command << " " << c.args;
  }
  // Commands without JSON parameters read nothing, whatever the page sent.
  EXPECT_EQ(call("sql_cancel_external", "", true), ok("null"));
  // A result of null is a value and is accepted, while the table above shows that leaving the key
  // out is refused. Unknown keys such as extra are ignored.
  EXPECT_EQ(call("mcp_respond", "{\"id\":\"a\",\"result\":null,\"extra\":1}"), ok("null"));
}

TEST(CommandArgs, ConvertsEachTypeByTheReadersRules) {
  // Places the literal under offset and returns either the decimal number or the error sentence,
  // so successes and failures can be compared as strings in the same way.
  auto u64 = [](const char* json) {
    CommandArgs args("sql_execute", std::string("{\"offset\":") + json + "}", false);
    auto v = args.unsigned_integer("offset");
    return v ? std::to_string(*v) : v.error();
  };
  const std::string prefix = "invalid args `offset` for command `sql_execute`: ";
  EXPECT_EQ(u64("0"), "0");
  // This is 2^64 - 1, the largest value that fits. It has to be read as an integer: a double
  // cannot hold it and would round it up to 2^64.
  EXPECT_EQ(u64("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(u64("-1"), prefix + "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(u64("1.5"), prefix + "invalid type: floating point `1.5`, expected u64");
  // The form of the literal decides, not its value: 2.0 is refused as floating point although it
  // equals a whole number.
  EXPECT_EQ(u64("2.0"), prefix + "invalid type: floating point `2.0`, expected u64");
  EXPECT_EQ(u64("\"5\""), prefix + "invalid type: string \"5\", expected u64");
  EXPECT_EQ(u64("true"), prefix + "invalid type: boolean `true`, expected u64");

  // For an optional string, null and an absent key both mean "not given". The raw literal keeps
  // its backslashes, so it is the JSON reader that turns \" and \n into a quote and a line break.
  CommandArgs kinds("sql_open", R"({"create":false,"kind":null,"odd":"a\"b\nc"})", false);
  EXPECT_EQ(kinds.optional_string("kind").value(), std::nullopt);
  EXPECT_EQ(kinds.optional_string("absent").value(), std::nullopt);
  EXPECT_EQ(kinds.string("odd").value(), "a\"b\nc");
  EXPECT_EQ(kinds.boolean("create").value(), false);
  // Optional covers only null and absence. A value of the wrong type is still an error, so a
  // mistaken kind is not silently treated as none.
  CommandArgs wrong("sql_open", R"({"kind":5,"odd":"a\"b\nc"})", false);
  EXPECT_EQ(wrong.optional_string("kind").error(),
            "invalid args `kind` for command `sql_open`: invalid type: integer `5`, expected a string");
  // The offending string is quoted in escaped form: the decoded value holds a real quote and line
  // break, and the sentence shows them as \" and \n again, which keeps it on one line.
  EXPECT_EQ(wrong.boolean("odd").error(),
            "invalid args `odd` for command `sql_open`: invalid type: string \"a\\\"b\\nc\", expected a boolean");
  // A null pointer stands for state that was never registered. The reader turns it into an error
  // sentence, so the command body does not receive a null.
  EXPECT_EQ(CommandArgs("x", "{}", false).shared<int>("state", nullptr).error(),
            "state not managed for field `state` on command `x`. You must call `.manage()` before using this command");
  // Nesting deeper than the reader allows is refused before anything is parsed.
  const std::string deep = "{\"id\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // The 200 nested arrays sit inside one object, 201 levels in all. Had the text been parsed, the
  // answer would have been a type error about a sequence; the recursion sentence shows that the
  // depth check came first.
  EXPECT_EQ(CommandArgs("sql_close", deep, false).string("id").error(),
            "invalid args `id` for command `sql_close`: recursion limit exceeded");
}

TEST_F(CommandsTest, BootstrapListsRecentOpenAndSaved) {
  EXPECT_EQ(call("sql_bootstrap"), ok(R"({"recent":[],"sources":[],"profiles":[],"transactions":[]})"));
  open("a.csv", "x\n1\n");
  open("b.sqlite", "CREATE TABLE t(x);", true);
  auto answer = call("sql_bootstrap");
  ASSERT_TRUE(answer && answer->first) << (answer ? answer->second : "no answer");
  // OrderedJson keeps keys in the order they were written, which the comparison of the key list
  // below depends on.
  auto doc = util::OrderedJson::parse(answer->second);
  std::vector<std::string> keys;
  for (auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"recent", "sources", "profiles", "transactions"}));
  EXPECT_EQ(doc["sources"].size(), 2u);
  EXPECT_EQ(doc["recent"].size(), 2u);
  // b.sqlite was opened after a.csv, so it comes first.
  EXPECT_EQ(doc["recent"][0]["name"], "b.sqlite");  // newest first
  EXPECT_EQ(doc["transactions"], util::OrderedJson::array());
}

// A page loaded again while the back end ran on sees the write access and the open transaction
// of each source as they are.
TEST_F(CommandsTest, BootstrapTellsWhichSourcesAreWritableAndInsideATransaction) {
  const std::string plain = open("plain.sqlite", "CREATE TABLE t(x);", true);
  const std::string written = open("written.sqlite", "CREATE TABLE t(x);", true);
  // A source opened by the fixture starts without write access, as plain shows below, so the
  // INSERT needs this grant first.
  ASSERT_TRUE(engine::set_local_writable(*app.workspace, written, true));
  // BEGIN without COMMIT leaves the transaction open after the command has answered. The id is
  // spliced in between two raw string pieces.
  auto begun = call("sql_execute", R"({"id":")" + written + R"(","sql":"BEGIN; INSERT INTO t VALUES (1);","offset":0})");
  ASSERT_TRUE(begun && begun->first) << (begun ? begun->second : "no answer");
  auto answer = call("sql_bootstrap");
  ASSERT_TRUE(answer && answer->first) << (answer ? answer->second : "no answer");
  auto doc = util::OrderedJson::parse(answer->second);
  std::map<std::string, bool> writable;
  // Keyed by id, so the check does not depend on the order in which sources are listed.
  for (const auto& source : doc["sources"]) writable[source["id"]] = source["writable"];
  EXPECT_EQ(writable, (std::map<std::string, bool>{{plain, false}, {written, true}}));
  // Transactions are listed as bare source ids; plain has none open and is absent.
  EXPECT_EQ(doc["transactions"], util::OrderedJson::array({written}));

  ASSERT_TRUE(call("sql_execute", R"({"id":")" + written + R"(","sql":"COMMIT","offset":0})"));
  // Once the COMMIT has been answered the source leaves the list, so the list follows the
  // connection's present state and not the fact that a transaction was once begun.
  EXPECT_EQ(util::OrderedJson::parse(call("sql_bootstrap")->second)["transactions"], util::OrderedJson::array());
}

// The prefix is matched with its case and needs nothing after it: "remote:" alone is already
// treated as a remote id, while "Remote:abc" is looked up among the local sources and found not
// open.
TEST_F(CommandsTest, RoutesIdsByTheirPrefix) {
  const std::string not_open = engine::kSourceNotOpenSentence;
  EXPECT_EQ(call("sql_cancel", R"({"id":"remote:"})"), err("Reconnect this database using Connect database."));
  EXPECT_EQ(call("sql_cancel", R"({"id":"remote:abc"})"), err("Reconnect this database using Connect database."));
  EXPECT_EQ(call("sql_cancel", R"({"id":"Remote:abc"})"), err(not_open));
  EXPECT_EQ(call("sql_close", R"({"id":"nope","extra":1})"), err(not_open));
  // sql_grant never routes: a remote id is simply not open locally.
  EXPECT_EQ(call("sql_grant", R"({"id":"remote:abc","schema":true,"rows":true})"), err(not_open));

  const std::string id = open("c.sqlite", "CREATE TABLE t(x);", true);
  EXPECT_EQ(call("sql_cancel", R"({"id":")" + id + "\"}"), ok("null"));
  EXPECT_EQ(call("sql_close", R"({"id":")" + id + "\"}"), ok("null"));
  // The first close removed the id, so a repeated close is an error and not a second success.
  EXPECT_EQ(call("sql_close", R"({"id":")" + id + "\"}"), err(not_open));
}

TEST_F(CommandsTest, GrantsReachTheWorkspaceUnchanged) {
  const std::string db = open("g.sqlite", "CREATE TABLE t(x);", true);
  auto granted = call("sql_grant", R"({"id":")" + db + R"(","schema":false,"rows":true})");
  ASSERT_TRUE(granted && granted->first) << granted->second;
  // Row access depends on schema access: a request for schema false and rows true comes back with
  // both false. The second grant, with both true, is stored as asked.
  EXPECT_NE(granted->second.find("\"mcpSchema\":false,\"mcpRows\":false"), std::string::npos) << granted->second;
  granted = call("sql_grant", R"({"id":")" + db + R"(","schema":true,"rows":true})");
  EXPECT_NE(granted->second.find("\"mcpSchema\":true,\"mcpRows\":true"), std::string::npos) << granted->second;
  const std::string csv = open("g.csv", "x\n1\n");
  // A CSV source cannot be exposed at all; the sentence tells the user to import it into SQLite
  // first.
  EXPECT_EQ(call("sql_grant", R"({"id":")" + csv + R"(","schema":true,"rows":false})"),
            err("Import CSV into SQLite before exposing it to an AI app."));
}

TEST_F(CommandsTest, CancelExternalRaisesTheFlagEvenWhenNothingRuns) {
  // The counter is compared with its earlier value, not with a fixed number. The flag and the
  // counter are separate: one is raised, the other grows by one for this call.
  const auto stops = app.workspace->mcp_stops.load();
  EXPECT_EQ(call("sql_cancel_external"), ok("null"));
  EXPECT_TRUE(app.workspace->mcp_cancel->load());
  EXPECT_EQ(app.workspace->mcp_stops.load(), stops + 1) << "the rest of a running batch ends too";
}

TEST_F(CommandsTest, QuitIsRefusedWhileWorkRunsThenApproved) {
  const std::string id = open("q.sqlite", "CREATE TABLE t(x);", true);
  {
    // A running query holds its source's connection lock.
    auto source = engine::find_source(*app.workspace, id);
    ASSERT_TRUE(source);
    // The lock is held by this variable until the end of the block, so the refused quit has to be
    // inside the block and the approved one after it.
    auto busy = (*source)->sqlite->connection.try_lock();
    ASSERT_TRUE(busy);
    EXPECT_EQ(call("sql_quit"), err("Cancel or finish the running database operation before quitting."));
    // A refusal must leave nothing half done: neither the approval flag nor an exit request may be
    // set, or the app could close while the query still runs.
    EXPECT_FALSE(app.approved->load());
    EXPECT_TRUE(shell.exit_requests.empty());
  }
  EXPECT_EQ(call("sql_quit"), ok("null"));
  EXPECT_TRUE(app.approved->load());
  // One exit request with code 0 is expected in total, which also shows that the refused attempt
  // added none.
  EXPECT_EQ(shell.exit_requests, std::vector<int>{0});
}

TEST_F(CommandsTest, OpenExternalPassesOnlyWebAndMailLinks) {
  const std::string refused = "Only web and mail links can be opened.";
  struct Case { const char* url; bool opens; };
  for (auto [url, opens] : std::initializer_list<Case>{
           {"https://example.com/a?b", true}, {"HTTPS://Example.COM", true}, {"http://x", true},
           {"mailto:", true}, {"MailTo:a@b.c", true}, {"ftp://x", false}, {"file:///etc/passwd", false},
           {"", false}, {"http:/", false}, {"https:/", false}, {" https://x", false}, {"javascript:alert(1)", false}}) {
    const std::string args = util::dump_compact(util::Json{{"url", url}});
    EXPECT_EQ(call("open_external", args), opens ? ok("null") : err(refused)) << url;
  }
  // Handed over as received, capitals included.
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://example.com/a?b", "HTTPS://Example.COM", "http://x",
                                                     "mailto:", "MailTo:a@b.c"}));
  shell.open_failure = "No application is registered for this link";
  // An accepted link can still fail in the shell, and the shell's own sentence is then the answer.
  EXPECT_EQ(call("open_external", R"({"url":"https://x"})"), err("No application is registered for this link"));
}

TEST_F(CommandsTest, McpCommandsAnswerTheServersState) {
  auto status = call("mcp_status");
  ASSERT_TRUE(status && status->first);
  auto doc = util::OrderedJson::parse(status->second);
  EXPECT_EQ(doc["running"], false);
  EXPECT_EQ(doc["url"], "http://127.0.0.1:47824/mcp");
  // No request with this id is waiting, yet the answer is null and not an error, so a late reply
  // from the page does no harm.
  EXPECT_EQ(call("mcp_respond", R"({"id":"gone","result":{"a":1}})"), ok("null"));
}

TEST_F(CommandsTest, TaskCommandsAnswerFromTheWorkerPool) {
  // No release source is configured in test builds.
  EXPECT_EQ(call("update_check"), err(update::kNoUpdateSource));
  EXPECT_EQ(call("update_install"), err(update::kNoUpdateReady));
  // The id names no open source either, but the offset is what gets reported: a task command
  // decodes its arguments before it looks up the source.
  EXPECT_EQ(call("sql_execute", R"({"id":"x","sql":"select 1","offset":-1})"),
            err("invalid args `offset` for command `sql_execute`: invalid value: integer `-1`, expected u64"));
}

// --- long commands ---

TEST(Dialogs, FollowTheCommandAndItsKind) {
  using K = FileDialog::Kind;
  struct Case { bool create; std::optional<std::string> kind; K dialog; const char* title; std::vector<std::string> exts; };
  // create takes precedence over kind, as the first row shows with "csv" and a save dialog. A kind
  // that is not recognised, here "sqlite3", gets the same general dialog as no kind.
  for (const auto& c : std::vector<Case>{
           {true, "csv", K::save, "Create SQLite database", {"sqlite", "db", "sqlite3"}},
           {false, "sqlite", K::open, "Open SQLite database", {"sqlite", "sqlite3", "db"}},
           {false, "csv", K::open, "Open CSV or TSV file", {"csv", "tsv"}},
           {false, "sql", K::open, "Open SQL file", {"sql"}},
           {false, "sqlite3", K::open, "Open data or SQL", {"sqlite", "sqlite3", "db", "csv", "tsv", "sql"}},
           {false, std::nullopt, K::open, "Open data or SQL", {"sqlite", "sqlite3", "db", "csv", "tsv", "sql"}}}) {
    auto d = open_dialog(c.create, c.kind);
    EXPECT_EQ(d.kind, c.dialog);
    EXPECT_EQ(d.title, c.title);
    EXPECT_EQ(d.filter->extensions, c.exts) << c.title;
    EXPECT_EQ(d.default_name, c.create ? std::optional<std::string>("Untitled.sqlite") : std::nullopt);
    EXPECT_EQ(d.confirm_overwrite, !c.create) << "a new database is never written over a file";
  }
  EXPECT_TRUE(save_query_dialog().confirm_overwrite);
  EXPECT_TRUE(export_dialog("csv").confirm_overwrite);
  EXPECT_EQ(connection_file_dialog("hosts")->title, "Choose trusted SSH known_hosts file");
  // The arrow already requires that a dialog exists for "ca"; what is missing is its filter, so a
  // file with any extension can be picked. The unknown kinds in the next line give no dialog at
  // all, and case matters.
  EXPECT_FALSE(connection_file_dialog("ca")->filter);
  for (const char* kind : {"KEY", "", "Key", "cert"}) EXPECT_FALSE(connection_file_dialog(kind)) << kind;
  EXPECT_EQ(export_dialog("json").default_name, "results.json");
  EXPECT_EQ(export_dialog("json").filter->extensions, std::vector<std::string>{"json"});
}

// The flag in DialogChoice says whether location is a URL. A plain path is taken as it is; a URL
// is percent-decoded, so a%20b becomes "a b", and must use the file scheme with no host or
// localhost. Another host, another scheme or an empty path is refused.
TEST(Dialogs, ChosenUrlsMustNameLocalFiles) {
  struct Case { DialogChoice choice; const char* path; };
  for (const auto& [choice, path] : std::vector<Case>{
           {{"/home/a b.csv", false}, "/home/a b.csv"},
           {{"file:///home/a%20b.csv", true}, "/home/a b.csv"},
           {{"FILE://localhost/tmp/x.db", true}, "/tmp/x.db"},
           {{"file://server/share/x.db", true}, ""},
           {{"sftp://host/x.db", true}, ""},
           {{"file:", true}, ""}}) {
    auto chosen = chosen_path(choice);
    // An empty expected path marks a row that must fail.
    if (*path) EXPECT_EQ(chosen.value(), path) << choice.location;
    else EXPECT_EQ(chosen.error(), "URL is not a valid path") << choice.location;
  }
}

TEST_F(CommandsTest, OpenShowsItsDialogAndOpensTheChoice) {
  write_text(dir / "people.csv", "name\nAda\n");
  // Dismissed: nothing opens.
  EXPECT_EQ(call("sql_open", R"({"create":false})"), ok("null"));
  // With no choice queued the fake shell behaves as if the user dismissed the dialog, but it still
  // records the dialog, so the title can be checked.
  EXPECT_EQ(shell.dialogs.back().title, "Open data or SQL");
  EXPECT_TRUE(engine::list_local_sources(*app.workspace, false)->empty());
  // The choice is queued before the call because the command asks for it while running; each
  // queued choice serves one dialog.
  shell.choices.push_back(DialogChoice{"file://" + (dir / "people.csv").string(), true});
  auto opened = call("sql_open", R"({"create":false,"kind":"csv"})");
  ASSERT_TRUE(opened && opened->first) << opened->second;
  EXPECT_NE(opened->second.find("\"kind\":\"csv\""), std::string::npos);
  EXPECT_EQ(shell.dialogs.back().title, "Open CSV or TSV file");
  shell.choices.push_back(DialogChoice{"smb://host/people.csv", true});
  EXPECT_EQ(call("sql_open", R"({"create":false})"), err("URL is not a valid path"));
  shell.choices.push_back(DialogChoice{(dir / "new.sqlite").string(), false});
  // create overrides the kind here too, and the new database is writable from the start, unlike an
  // existing file, which needs a separate grant.
  auto created = call("sql_open", R"({"create":true,"kind":"csv"})");
  ASSERT_TRUE(created && created->first) << created->second;
  EXPECT_NE(created->second.find("\"writable\":true"), std::string::npos) << created->second;
  EXPECT_EQ(call("sql_open", R"({"kind":"csv"})"),
            err("invalid args `create` for command `sql_open`: command sql_open missing required key create"));
}

TEST_F(CommandsTest, ConnectionFilesAnswerTheChosenPath) {
  const std::size_t before = shell.dialogs.size();
  EXPECT_EQ(call("sql_connection_file", R"({"kind":"KEY"})"), err("Choose an SSH key or TLS CA certificate."));
  EXPECT_EQ(shell.dialogs.size(), before);  // refused before any dialog
  // The kind is valid, so the dialog is shown; nothing is queued, and a dismissal answers null.
  EXPECT_EQ(call("sql_connection_file", R"({"kind":"hosts"})"), ok("null"));
  shell.choices.push_back(DialogChoice{"/home/me/.ssh/known_hosts", false});
  // The answer is JSON, so the path arrives as a quoted string.
  EXPECT_EQ(call("sql_connection_file", R"({"kind":"hosts"})"), ok("\"/home/me/.ssh/known_hosts\""));
}

TEST_F(CommandsTest, RunsAndSchemasRouteByTheId) {
  const std::string id = open("run.sqlite", "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2);", true);
  auto run = call("sql_execute", R"({"id":")" + id + R"(","sql":"SELECT x FROM t","offset":1})");
  ASSERT_TRUE(run && run->first) << run->second;
  EXPECT_TRUE(run->second.starts_with("{\"sets\":[")) << run->second;
  // sql_readonly is sent without an offset and must still succeed, in contrast to sql_execute,
  // which reads one.
  auto assistant = call("sql_readonly", R"({"id":")" + id + R"(","sql":"SELECT 1"})");
  ASSERT_TRUE(assistant && assistant->first) << assistant->second;
  auto schema = call("sql_schema", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(schema && schema->first) << schema->second;
  EXPECT_NE(schema->second.find("\"name\":\"t\""), std::string::npos) << schema->second;
  EXPECT_EQ(call("sql_execute", R"({"id":"Remote:x","sql":"SELECT 1","offset":0})"),
            err(engine::kSourceNotOpenSentence));
  // One set of arguments serves all three commands, since keys that a command does not read are
  // ignored. The remote sentence shows that each of them routes by the prefix.
  for (const char* command : {"sql_execute", "sql_readonly", "sql_schema"}) {
    EXPECT_EQ(call(command, R"({"id":"remote:x","sql":"SELECT 1","offset":0})"),
              err("Reconnect this database using Connect database."))
        << command;
  }
}

TEST_F(CommandsTest, FileCommandsDecodeTheirRecords) {
  const std::string csv = open("d.csv", "a,b\n1,2\n");
  struct Case { const char* command; std::string args; std::string sentence; };
  // The text stops right after "options":, so each row supplies the value and the final closing
  // brace.
  const std::string preview = R"({"id":")" + csv + R"(","offset":0,"options":)";
  // A fault inside a record is reported under the outer argument: a source of -1 in the first
  // column names columns. Options may also come as a list by position, so [","] fails for its
  // length of 1 and not for its type. The last two rows show that reading and previewing files do
  // not route remote ids: they are simply not open.
  for (const auto& c : std::vector<Case>{
           {"sql_preview", preview + R"({"delimiter":","}})",
            "invalid args `options` for command `sql_preview`: missing field `header`"},
           {"sql_preview", preview + R"("x"})",
            "invalid args `options` for command `sql_preview`: invalid type: string \"x\", expected struct CsvOptions"},
           {"sql_preview", preview + R"([","]})",
            "invalid args `options` for command `sql_preview`: invalid length 1, expected struct CsvOptions with 2 elements"},
           {"sql_preview", preview + R"({"delimiter":",","header":1}})",
            "invalid args `options` for command `sql_preview`: invalid type: integer `1`, expected a boolean"},
           {"sql_import_csv",
            R"({"id":"x","database":"y","options":{"delimiter":",","header":true},"table":"t","columns":[{"source":-1,"name":"a","dataType":"TEXT"}],"fingerprint":"f"})",
            "invalid args `columns` for command `sql_import_csv`: invalid value: integer `-1`, expected u64"},
           {"sql_import_csv",
            R"({"id":"x","database":"y","options":{"delimiter":",","header":true},"table":"t","columns":{},"fingerprint":"f"})",
            "invalid args `columns` for command `sql_import_csv`: invalid type: map, expected a sequence"},
           {"sql_save_csv",
            R"({"id":"x","options":{"delimiter":",","header":true},"fingerprint":"f","edits":[{"row":0,"column":1.5,"value":"v"}]})",
            "invalid args `edits` for command `sql_save_csv`: invalid type: floating point `1.5`, expected u64"},
           {"sql_read_file", R"({"id":"remote:abc"})", engine::kSourceNotOpenSentence},
           {"sql_preview", R"({"id":"remote:abc","offset":0,"options":{"delimiter":",","header":true}})",
            engine::kSourceNotOpenSentence}}) {
    EXPECT_EQ(call(c.command, c.args), err(c.sentence)) << c.args;
  }
  auto page = call("sql_preview", preview + R"({"delimiter":"auto","header":true}})");
  ASSERT_TRUE(page && page->first) << page->second;
  // With the delimiter left to "auto" the comma is found, and since header is true the first line
  // supplies the column names.
  EXPECT_TRUE(page->second.starts_with(R"({"columns":["a","b"])")) << page->second;
}

TEST_F(CommandsTest, SavesAndExportsGoWhereTheDialogSays) {
  // Query text: dismissed writes nothing; a chosen file opens as a SQL source.
  EXPECT_EQ(call("sql_save_query", R"({"text":"select 1;"})"), ok("null"));
  EXPECT_EQ(shell.dialogs.back().title, "Save SQL query");
  shell.choices.push_back(DialogChoice{(dir / "q.sql").string(), false});
  auto saved = call("sql_save_query", R"({"text":"select 1;"})");
  ASSERT_TRUE(saved && saved->first) << saved->second;
  EXPECT_NE(saved->second.find("\"kind\":\"sql\""), std::string::npos);
  EXPECT_EQ(util::read_file(dir / "q.sql").value(), "select 1;");

  // Edited CSV saved over its own file stays the same source.
  const std::string csv = open("e.csv", "a,b\n1,2\n");
  // Taken from the file as it is now and sent along with the edits, so it describes the same
  // content that the edits were made against.
  auto fingerprint = engine::file_fingerprint(dir / "e.csv").value();
  shell.choices.push_back(DialogChoice{(dir / "e.csv").string(), false});
  // Rows count from zero below the header, so row 0, column 1 is the 2 in "1,2". The save turns
  // that line into "1,9" and leaves the header alone.
  auto edited = call("sql_save_csv", R"({"id":")" + csv + R"(","options":{"delimiter":",","header":true},"fingerprint":")" +
                                         fingerprint + R"(","edits":[{"row":0,"column":1,"value":"9"}]})");
  ASSERT_TRUE(edited && edited->first) << edited->second;
  // The answer carries the id from before the save, so the page can go on using it.
  EXPECT_NE(edited->second.find(csv), std::string::npos);
  EXPECT_EQ(util::read_file(dir / "e.csv").value(), "a,b\n1,9\n");

  // Exports: the format is checked before any dialog.
  const std::string db = open("x.sqlite", "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3);", true);
  const std::size_t shown = shell.dialogs.size();
  // Formats are matched with their case, so "CSV" is refused although "csv" is valid. The
  // unchanged dialog count after the loop proves that no dialog was shown.
  for (const char* format : {"CSV", "tsv", ""}) {
    EXPECT_EQ(call("sql_export", R"({"id":")" + db + R"(","sql":"SELECT x FROM t","format":")" + format + "\"}"),
              err("Choose CSV or JSON."));
  }
  EXPECT_EQ(shell.dialogs.size(), shown);
  EXPECT_EQ(call("sql_export", R"({"id":")" + db + R"(","sql":"SELECT x FROM t","format":"json"})"), ok("null"));
  EXPECT_EQ(shell.dialogs.back().default_name, "results.json");
  shell.choices.push_back(DialogChoice{(dir / "out.csv").string(), false});
  // A finished export answers the number of rows written, three here; a dismissed one answers
  // null, as above.
  EXPECT_EQ(call("sql_export", R"({"id":")" + db + R"(","sql":"SELECT x FROM t","format":"csv"})"), ok("3"));
  EXPECT_TRUE(std::filesystem::exists(dir / "out.csv"));
  // A remote export may not overwrite an open SQLite database; the query never runs.
  shell.choices.push_back(DialogChoice{(dir / "x.sqlite").string(), false});
  auto refused = call("sql_export", R"({"id":"remote:abc","sql":"SELECT 1","format":"csv"})");
  ASSERT_TRUE(refused && !refused->first);
  // Any sentence but the reconnect one will do. That one comes from the remote side and would mean
  // the destination had not stopped the export.
  EXPECT_NE(refused->second, "Reconnect this database using Connect database.");
  // The same command with an ordinary destination gets past the check and fails only at the remote
  // connection, which confirms the order of the two steps.
  shell.choices.push_back(DialogChoice{(dir / "remote.csv").string(), false});
  EXPECT_EQ(call("sql_export", R"({"id":"remote:abc","sql":"SELECT 1","format":"csv"})"),
            err("Reconnect this database using Connect database."));
}

// The remote export checks its destination before the query is sent: a pipe, named directly or
// through a link, is refused as the local saves refuse it, and stays a pipe.
TEST_F(CommandsTest, ARemoteExportOntoAPipeIsRefusedBeforeTheQuery) {
  // Opening a pipe for writing normally blocks until a reader appears, and there is none here, so
  // an export that merely tried to open it could hang.
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "pipe.csv", dir / "link.csv");
  for (const char* name : {"pipe.csv", "link.csv"}) {
    shell.choices.push_back(DialogChoice{(dir / name).string(), false});
    // The sentence names the path the user chose: for link.csv that is the link, not the pipe
    // behind it.
    EXPECT_EQ(call("sql_export", R"({"id":"remote:abc","sql":"SELECT 1","format":"csv"})"),
              err("Could not save to " + (dir / name).string() + ": it is a pipe, not a regular file."));
    // Checked after each attempt, because a save that swaps in a finished file would have replaced
    // the pipe with a regular one.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe.csv")) << name;
  }
  // The link must survive as well; replacing it with a file would leave the pipe intact but still
  // change the folder.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.csv"));
}

TEST_F(CommandsTest, RefusalsThatGuardTheUsersFiles) {
  // A remote export is checked like a local one before anything runs: never over a database.
  make_db(dir / "closed.csv", "CREATE TABLE kept(v); INSERT INTO kept VALUES ('mine');");
  // This database has a .csv name and was never opened as a source, so neither its extension nor
  // the list of open sources could give it away. The bytes are kept to prove that it was not
  // touched.
  const std::string before = util::read_file(dir / "closed.csv").value();
  shell.choices.push_back(DialogChoice{(dir / "closed.csv").string(), false});
  EXPECT_EQ(call("sql_export", R"({"id":"remote:abc","sql":"SELECT 1","format":"csv"})"),
            err("A save or export cannot overwrite a SQLite database."));
  EXPECT_EQ(util::read_file(dir / "closed.csv").value(), before);

  // A body that stops on a fault answers its sentence; the next command is answered as usual.
  shell.dialog_fault = "the dialog went away";
  // The fault raised by the fake dialog is caught on the way and becomes an ordinary error answer
  // with a fixed opening, so the page is not left waiting.
  EXPECT_EQ(call("sql_save_query", R"({"text":"select 1;"})"), err("The file operation failed: the dialog went away"));
  shell.dialog_fault.clear();
  shell.choices.push_back(DialogChoice{(dir / "after.sql").string(), false});
  auto saved = call("sql_save_query", R"({"text":"select 2;"})");
  ASSERT_TRUE(saved && saved->first) << (saved ? saved->second : "no answer");
  // A later save that writes its text shows that the earlier fault did not disable the commands
  // after it.
  EXPECT_EQ(util::read_file(dir / "after.sql").value(), "select 2;");
}

// The tests here call setup() themselves, so the fixture holds only what an App needs around it.
// Each App is local to its test and is destroyed before the pool and the shell it refers to. The
// leading :: is needed because plain testing names the app's own test namespace here.
class SetupTest : public ::testing::Test {
 protected:
  // Points the data location at the temporary folder before any App exists, so setup() does not
  // touch the user's real files. The last argument replaces a value that is already set.
  void SetUp() override { ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1); }
  // Where setup() is expected to put its files when AppContext is left at its defaults. It is not
  // created here, so a test that needs files in it has to create it first.
  std::filesystem::path data() const { return dir.path / "com.corvelleworks.sql"; }
  TempDir dir;
  util::WorkerPool pool;
  FakeShell shell;
};

TEST_F(SetupTest, FirstStartCreatesTheFolderAndInstallsTheMenu) {
  App app(AppContext{}, pool);
  app.attach(shell);
  // A command that arrives before setup waits for it.
  Answer early;
  // dispatch returns true because the name is known, but the answer stays empty until setup() has
  // run. After that it is the normal empty listing and not an error.
  CommandMessage message{"sql_bootstrap", "{}", false, early.responder()};
  EXPECT_TRUE(app.dispatch(message));
  EXPECT_FALSE(early.get());
  ASSERT_TRUE(app.setup());
  EXPECT_TRUE(std::filesystem::is_directory(data()));
  EXPECT_EQ(app.data_dir, data());
  EXPECT_EQ(shell.menus_installed, 1);
  EXPECT_EQ(early.get(), ok(R"({"recent":[],"sources":[],"profiles":[],"transactions":[]})"));
}

TEST_F(SetupTest, StopsAtTheFirstDamagedFile) {
  std::filesystem::create_directories(data());
  write_text(data() / "sources.json", "not json");
  // Both files are damaged on purpose: the error names only one, which shows which is read first
  // and that the other is not reached.
  write_text(data() / "connections.json", "also not json");
  App app(AppContext{}, pool);
  app.attach(shell);
  auto ready = app.setup();
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().starts_with("Could not restore recent files from " + (data() / "sources.json").string() + ": "))
      << ready.error();
  EXPECT_EQ(app.remote, nullptr);  // profiles were not read
  // The menu is installed only after the files have been read, so a failed start leaves none.
  EXPECT_EQ(shell.menus_installed, 0);
  // The damaged file is left as it was.
  EXPECT_EQ(util::read_file(data() / "sources.json").value(), "not json");

  // With the first obstacle gone, setup gets as far as the connection profiles and stops there. A
  // missing sources.json is therefore no fault.
  std::filesystem::remove(data() / "sources.json");
  App second(AppContext{}, pool);
  second.attach(shell);
  ready = second.setup();
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().starts_with("Could not read connection profiles from " +
                                        (data() / "connections.json").string() + ": "))
      << ready.error();
  EXPECT_EQ(shell.menus_installed, 0);
}

TEST_F(SetupTest, AFailedSetupLetsTheDataFolderGo) {
  std::filesystem::create_directories(data());
  write_text(data() / "sources.json", "not json");
  App app(AppContext{}, pool);
  app.attach(shell);
  // A claim has three outcomes: an error, a null pointer when another instance holds the folder,
  // or the claim itself. The first two must be told apart, hence the double check.
  auto claimed = claim_data_folder(data());
  ASSERT_TRUE(claimed && *claimed) << (claimed ? "" : claimed.error());
  // Handed to the app as run_desktop does it, so that setup() has a claim to give up.
  app.instance = std::move(*claimed);
  ASSERT_FALSE(app.setup());
  // While the failure shows, a later start is not sent to this instance.
  EXPECT_EQ(app.instance, nullptr);
  auto later = claim_data_folder(data());
  ASSERT_TRUE(later) << later.error();
  // A null here would mean that the folder still counts as taken, and a new start would be turned
  // away in favour of an instance that cannot work.
  EXPECT_NE(*later, nullptr);
}

TEST_F(SetupTest, AMenuFailureFailsSetup) {
  // No damaged files are present, so setup gets as far as the menu. The shell's sentence becomes
  // the setup error unchanged.
  shell.menu_failure = "no menu bar";
  App app(AppContext{}, pool);
  app.attach(shell);
  EXPECT_EQ(app.setup().error(), "no menu bar");
}

}  // namespace
}  // namespace cvw::app
