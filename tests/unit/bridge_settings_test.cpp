// The bridge's settings: options, their variables, the secrets and the
// checks made before anything connects; and the option table they are
// made from, against the docs and the example environment file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/option_table.h"
#include "bridge/settings.h"
#include "bridge/subject_mapping.h"

namespace korvane::bridge {
namespace {

// The names come from the option table itself, so a row added there is cleared around each test
// without a second list to keep up.
const std::vector<std::string> variables = [] {
  std::vector<std::string> names;
  for (const OptionRow& row : option_table) names.emplace_back(row.variable);
  return names;
}();

// Every test starts with none of the bridge's variables set and leaves
// none behind.
class SettingsTest : public ::testing::Test {
 protected:
  // A variable set in the shell that runs the tests would otherwise stand in for a default or
  // clash with a secret a test gives.
  void SetUp() override {
    for (const auto& name : variables) unsetenv(name.c_str());
  }
  // Removing a path that is already gone is no error, so a test may replace or delete a file it
  // got from file_with().
  void TearDown() override {
    for (const auto& name : variables) unsetenv(name.c_str());
    for (const auto& path : files_) std::filesystem::remove(path);
  }

  static void set(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

  // The process id keeps test programs running side by side apart, and the count of files made so
  // far keeps one test's files apart: the first ends in -0, the second in -1. The count starts
  // again with each test, which works because TearDown() has removed the earlier files.
  std::string file_with(const std::string& contents) {
    std::string path = (std::filesystem::temp_directory_path() / ("bridge-secret-" + std::to_string(getpid()) + "-" +
                                                                  std::to_string(files_.size())))
                           .string();
    // The stream is a temporary, closed at the end of this statement, so the contents are written
    // out before anything reads the file. Binary mode keeps line ends such as \r\n exactly as
    // given.
    std::ofstream(path, std::ios::binary) << contents;
    // As a secret file must be: for its owner's eyes only.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    files_.push_back(path);
    return path;
  }

  // Parses as main does; throws what parsing throws.
  static Settings parse(std::vector<std::string> args) {
    // App and settings are new on each call, so nothing from an earlier command line carries over.
    // The environment does carry over, except for the secrets that parsing removes from it.
    CLI::App app;
    Settings settings;
    add_options(app, settings);
    // CLI11 takes the first element of argv as the program's name, not as an argument. It has to
    // go in before the pointers are collected below, since inserting moves the strings they would
    // point to.
    args.insert(args.begin(), "korvane-bridge");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    app.parse(static_cast<int>(argv.size()), argv.data());
    // Runs on the parsed values, so it must follow parse(); a test that skipped it would see
    // settings that main does not.
    complete_settings(settings);
    return settings;
  }

 private:
  std::vector<std::string> files_;
};

TEST_F(SettingsTest, DefaultsNeedOnlyATopic) {
  const Settings s = parse({"--topic", "news"});
  EXPECT_EQ(s.korvane_host, "127.0.0.1");
  EXPECT_EQ(s.korvane_port, 6767);
  EXPECT_EQ(s.nats_urls, std::vector<std::string>{"nats://127.0.0.1:4222"});
  EXPECT_EQ(s.topics, std::vector<std::string>{"news"});
  EXPECT_EQ(s.direction, Direction::both);
  EXPECT_EQ(s.subject_prefix, "korvane.");
  EXPECT_FALSE(s.nats_tls());
  // The password and the token are optionals: not given means no value at all, which is different
  // from an empty secret.
  EXPECT_FALSE(s.nats_password);
  EXPECT_FALSE(s.nats_token);
}

TEST_F(SettingsTest, EveryOptionHasAVariableAndTheOptionWins) {
  set("KORVANE_BRIDGE_SERVER", "10.0.0.5:7000");
  set("KORVANE_BRIDGE_NATS", "nats://a:1,tls://b:2");
  set("KORVANE_BRIDGE_TOPICS", "news,weather,news");
  set("KORVANE_BRIDGE_DIRECTION", "import");
  set("KORVANE_BRIDGE_SUBJECT_PREFIX", "site.bus.");
  set("KORVANE_BRIDGE_STATUS_INTERVAL", "0");
  set("KORVANE_BRIDGE_TIMEOUT", "0.5");
  set("KORVANE_BRIDGE_RECONNECT_BUFFER", "1024");
  set("KORVANE_BRIDGE_NATS_TLS_HOSTNAME", "nats.example");
  // With no arguments all values come from the variables. The two URLs name different hosts and
  // one asks for TLS, so this parse succeeds only because the TLS host name is set as well.
  Settings s = parse({});
  EXPECT_EQ(s.korvane_host, "10.0.0.5");
  EXPECT_EQ(s.korvane_port, 7000);
  EXPECT_EQ(s.nats_urls, (std::vector<std::string>{"nats://a:1", "tls://b:2"}));
  // A variable holds a list split at commas, and a repeated name is kept once, at its first place:
  // news,weather,news gives two topics.
  EXPECT_EQ(s.topics, (std::vector<std::string>{"news", "weather"}));
  EXPECT_EQ(s.direction, Direction::import_only);
  EXPECT_FALSE(s.exports());
  EXPECT_TRUE(s.imports());
  EXPECT_EQ(s.subject_prefix, "site.bus.");
  EXPECT_EQ(s.status_interval_seconds, 0);
  EXPECT_EQ(s.timeout_seconds, 0.5);
  EXPECT_EQ(s.reconnect_buffer_bytes, 1024u);
  EXPECT_TRUE(s.nats_tls());
  EXPECT_EQ(s.nats_tls_hostname, "nats.example");

  // The variables are still set here, so this shows options taking precedence over them, not
  // merely filling gaps.
  s = parse({"--server", "h:1", "--nats", "nats://c:3", "--topic", "a,b", "--direction", "export"});
  EXPECT_EQ(s.korvane_host, "h");
  EXPECT_EQ(s.korvane_port, 1);
  // An option replaces the variable's whole list; the variable's two URLs are not added to it.
  EXPECT_EQ(s.nats_urls, std::vector<std::string>{"nats://c:3"});
  // On the command line a name is taken whole, commas and all.
  EXPECT_EQ(s.topics, std::vector<std::string>{"a,b"});
  EXPECT_EQ(s.direction, Direction::export_only);

  // Given twice, the last one counts.
  s = parse({"--topic", "x", "--timeout", "5", "--timeout", "7", "--server", "a:1", "--server", "b:2"});
  EXPECT_EQ(s.timeout_seconds, 7);
  EXPECT_EQ(s.korvane_host, "b");
}

TEST_F(SettingsTest, UsageErrors) {
  // Each case has a valid topic, so the refusal comes from the other option. Ports 0 and 65536 lie
  // just outside the valid range of 1 to 65535, and 67a checks that the whole text must be a
  // number. The last case shows that a password cannot be given on the command line, where other
  // processes could read it.
  const std::vector<std::vector<std::string>> cases{
      {"--topic", "x", "--server", "nohost"},
      {"--topic", "x", "--server", ":6767"},
      {"--topic", "x", "--server", "h:0"},
      {"--topic", "x", "--server", "h:65536"},
      {"--topic", "x", "--server", "h:67a"},
      {"--topic", "x", "--nats", "http://h:4222"},
      {"--topic", "x", "--nats", "nats://user:secret@h:4222"},
      {"--topic", "x", "--nats", "nats://token@h:4222"},
      {"--topic", "x", "--direction", "sideways"},
      {"--topic", "x", "--status-interval", "-1"},
      {"--topic", "x", "--timeout", "0"},
      {"--topic", "x", "--reconnect-buffer", "0"},
      {"--topic", "x", "--nats-password", "secret"},
  };
  for (const auto& args : cases) {
    EXPECT_THROW(parse(args), CLI::ParseError) << ::testing::PrintToString(args);
  }
}

TEST_F(SettingsTest, RefusesWhatCannotBeBridged) {
  // The prefix korvane. takes 8 bytes, and an n goes into the subject as it is, so this name fills
  // the subject to its limit exactly. The longer case below drops one n and adds a dot: the name
  // has as many bytes as before, but the dot takes three in the subject, which ends up two over.
  const std::string longest(max_subject_size - std::string("korvane.").size(), 'n');
  EXPECT_NO_THROW(parse({"--topic", longest}));
  // A byte that is escaped takes three in the subject.
  const std::string too_long = longest.substr(1) + ".";
  // The first case names no topic at all. The last prefix does end in a dot, so it is the space
  // that is refused there, while no-dot fails for lack of the final dot.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--topic", "korvane.bridge"},
      {"--topic", too_long},
      {"--topic", "x", "--subject-prefix", "no-dot"},
      {"--topic", "x", "--subject-prefix", "a b."},
  };
  for (const auto& args : cases) {
    // The output is cut to 80 characters because one of the names is about as long as a subject
    // may be.
    EXPECT_THROW(parse(args), SettingsError) << ::testing::PrintToString(args).substr(0, 80);
  }
}

TEST_F(SettingsTest, TheEmptyNameAndOddBytesAreTopicsToo) {
  // Repeating --topic adds a topic, unlike --timeout or --server, where the last one counts. The
  // settings keep the raw bytes, even those with a meaning in NATS subjects (space, dot, * and >);
  // escaping concerns the subject, not the name kept here.
  const Settings s = parse({"--topic", "", "--topic", "a b.c*>", "--topic", "\xC3\xA9"});
  EXPECT_EQ(s.topics, (std::vector<std::string>{"", "a b.c*>", "\xC3\xA9"}));
}

TEST_F(SettingsTest, SecretsComeFromVariablesOrFiles) {
  set("KORVANE_BRIDGE_NATS_USER", "bridge");
  set("KORVANE_BRIDGE_NATS_PASSWORD", "s3cret");
  Settings s = parse({"--topic", "x"});
  EXPECT_EQ(s.nats_user, "bridge");
  EXPECT_EQ(s.nats_password, "s3cret");
  // Read once, and gone from the environment.
  EXPECT_EQ(std::getenv("KORVANE_BRIDGE_NATS_PASSWORD"), nullptr);

  // The user is no secret and is still in the environment, but the password variable went with the
  // first parse. Were it still there, the password would be given twice and refused.
  s = parse({"--topic", "x", "--nats-password-file", file_with("from-file\n")});
  EXPECT_EQ(s.nats_password, "from-file");

  // A user without a password is refused, so the user has to go before a token can stand alone.
  unsetenv("KORVANE_BRIDGE_NATS_USER");
  set("KORVANE_BRIDGE_NATS_TOKEN", "t0ken");
  s = parse({"--topic", "x"});
  EXPECT_EQ(s.nats_token, "t0ken");
  EXPECT_FALSE(s.nats_password);
  EXPECT_EQ(std::getenv("KORVANE_BRIDGE_NATS_TOKEN"), nullptr);

  set("KORVANE_BRIDGE_NATS_TOKEN_FILE", file_with("line\r\n"));
  EXPECT_EQ(parse({"--topic", "x"}).nats_token, "line");
}

TEST_F(SettingsTest, SecretsThatDoNotFitTogether) {
  struct Case {
    std::map<std::string, std::string> variables;
    bool password_file;
  };
  const std::vector<Case> cases{
      {{{"KORVANE_BRIDGE_NATS_PASSWORD", "p"}}, false},                                  // no user
      {{{"KORVANE_BRIDGE_NATS_USER", "u"}}, false},                                      // no password
      {{{"KORVANE_BRIDGE_NATS_USER", "u"}, {"KORVANE_BRIDGE_NATS_PASSWORD", "p"}}, true},  // given twice
      {{{"KORVANE_BRIDGE_NATS_USER", "u"}, {"KORVANE_BRIDGE_NATS_PASSWORD", "p"}, {"KORVANE_BRIDGE_NATS_TOKEN", "t"}},
       false},  // password and token
  };
  for (const auto& c : cases) {
    // Parsing removes the secrets but leaves the user, which would otherwise leak from one case
    // into the next.
    for (const auto& name : variables) unsetenv(name.c_str());
    for (const auto& [name, value] : c.variables) set(name, value);
    std::vector<std::string> args{"--topic", "x"};
    // The file is a good one by itself, so the refusal can only come from the password being given
    // both ways.
    if (c.password_file) args.insert(args.end(), {"--nats-password-file", file_with("p")});
    EXPECT_THROW(parse(args), SettingsError) << ::testing::PrintToString(c.variables);
    // Refused or not, a secret read is gone from the environment.
    EXPECT_EQ(std::getenv("KORVANE_BRIDGE_NATS_PASSWORD"), nullptr);
    EXPECT_EQ(std::getenv("KORVANE_BRIDGE_NATS_TOKEN"), nullptr);
  }
}

TEST_F(SettingsTest, UnreadableOrEmptySecretFilesFailAtStart) {
  set("KORVANE_BRIDGE_NATS_USER", "u");
  EXPECT_THROW(parse({"--topic", "x", "--nats-password-file", "/nonexistent/secret"}), SecretFileError);
  // The line end is stripped before the check, so a file holding just a newline counts as empty.
  EXPECT_THROW(parse({"--topic", "x", "--nats-password-file", file_with("\n")}), SecretFileError);
}

// A file that others can read has been seen by them, and one that is no
// regular file (a pipe, a device) might never end: each is refused before
// a byte is read, with the reason.
TEST_F(SettingsTest, SecretFilesUnfitForASecretAreRefusedWithTheReason) {
  set("KORVANE_BRIDGE_NATS_USER", "u");
  // file_with() serves here to get an unused path that TearDown() will remove. The file must make
  // way first, as mkfifo() fails on a path that exists.
  const std::string fifo = file_with("");
  std::filesystem::remove(fifo);
  // Mode 0600 passes the permission check, so the refusal must come from the file's type. Nobody
  // writes to the pipe: a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string readable = file_with("p");
  // Adding keeps the owner's bits: 0600 becomes 0604 here and 0640 for the group's file below, the
  // modes the messages must show.
  std::filesystem::permissions(readable, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  const std::string group_readable = file_with("p");
  std::filesystem::permissions(group_readable, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  struct Case {
    std::string path;
    std::string reason;
  };
  // The last file is one byte over the limit of 4096; the check after the loop takes a file of
  // exactly that size.
  const std::vector<Case> cases{
      {readable, " can be read by others (mode 0604): make it readable by its owner only (chmod 600)"},
      {group_readable, " can be read by its group (mode 0640)"},
      {"/dev/zero", " is not a regular file"},
      {fifo, " is not a regular file"},
      {std::filesystem::temp_directory_path().string(), " is not a regular file"},
      {file_with(std::string(4097, 'x')), " is larger than 4 KiB"},
  };
  for (const auto& c : cases) {
    // Caught by hand because EXPECT_THROW does not look at the message. An exception of another
    // type is not caught here and fails the test.
    try {
      parse({"--topic", "x", "--nats-password-file", c.path});
      ADD_FAILURE() << c.path << " was taken";
    } catch (const SecretFileError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("the NATS password file " + c.path + c.reason));
    }
  }
  // A secret of the largest size is still one.
  EXPECT_EQ(parse({"--topic", "x", "--nats-password-file", file_with(std::string(4096, 'x'))}).nats_password->size(),
            4096u);
}

TEST_F(SettingsTest, TlsWhenAUrlOrACaFileSaysSo) {
  EXPECT_TRUE(parse({"--topic", "x", "--nats", "tls://h:4222"}).nats_tls());
  EXPECT_TRUE(parse({"--topic", "x", "--nats-ca", "/etc/ssl/ca.pem"}).nats_tls());
  // A URL without a scheme is accepted and does not turn TLS on. Two different hosts are fine
  // here, since without TLS there is no name to check.
  EXPECT_FALSE(parse({"--topic", "x", "--nats", "nats://h:4222,h2:4222"}).nats_tls());
}

TEST_F(SettingsTest, TlsChecksTheServersNameGivenOrTheUrlsOneHost) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> hostname;  // nothing: a usage error
  };
  const std::vector<Case> cases{
      {{"--nats", "tls://nats1.example:4222"}, "nats1.example"},
      {{"--nats", "tls://127.0.0.1:4222,nats://127.0.0.1:4223"}, "127.0.0.1"},
      {{"--nats", "tls://Nats.Example:1,tls://nats.example:2"}, "nats.example"},
      {{"--nats", "nats.example:4222", "--nats-ca", "ca.pem"}, "nats.example"},
      {{"--nats", "tls://nats.example"}, "nats.example"},
      {{"--nats", "tls://[::1]:4222"}, "::1"},
      {{"--nats-ca", "ca.pem"}, "127.0.0.1"},
      {{"--nats", "tls://a.example:4222,tls://b.example:4222"}, std::nullopt},
      {{"--nats", "tls://a.example:4222,nats://b.example:4222"}, std::nullopt},
      {{"--nats", "tls://a.example:4222,tls://b.example:4222", "--nats-tls-hostname", "cluster.example"},
       "cluster.example"},
      {{"--nats", "tls://a.example:4222", "--nats-tls-hostname", "cluster.example"}, "cluster.example"},
      // No TLS: no name to check.
      {{"--nats", "nats://a.example:4222,nats://b.example:4222"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--topic", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // An empty expected name still means that parsing succeeds; a missing one means that it must
    // throw.
    if (c.hostname) {
      EXPECT_EQ(parse(args).nats_tls_hostname, *c.hostname) << ::testing::PrintToString(c.args);
    } else {
      try {
        parse(args);
        ADD_FAILURE() << "accepted " << ::testing::PrintToString(c.args);
      } catch (const SettingsError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("name different hosts (a.example, b.example)"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("set --nats-tls-hostname (KORVANE_BRIDGE_NATS_TLS_HOSTNAME)"));
      }
    }
  }
}

// --- The option table, the one home of the settings -------------------------
// --help is made from it; the docs page's table, the settings' own
// defaults and the example environment file must say what it says.

using Row = std::tuple<std::string, std::string, std::string>;  // option and argument, variable, default

// KORVANE_SOURCE_DIR must be defined by the build as a string literal. A file that cannot be
// opened reads as empty text, which the tests below report as missing rows or variables.
std::string read_source_file(const std::string& path) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(' ');
  // A cell of nothing but spaces has to return here, since substr() throws when it is given npos
  // as its start.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// What a cell holds in backquotes first, or nothing.
std::string backquoted(const std::string& cell) {
  // For a cell such as `--topic NAME` (repeatable) this gives --topic NAME. A cell without
  // backquotes gives nothing, which matches a table row that has no option.
  const auto open = cell.find('`');
  if (open == std::string::npos) return {};
  return cell.substr(open + 1, cell.find('`', open + 1) - open - 1);
}

std::string unquoted(std::string cell) {
  std::erase(cell, '`');
  return cell;
}

bool has_value_default(const OptionRow& row) {
  // A default of none, or one with a space in it, is a description for the reader and cannot be
  // passed to the parser as a value.
  return row.default_text != "none" && row.default_text.find(' ') == std::string_view::npos;
}

TEST_F(SettingsTest, OptionTableIsTheDocsPagesTable) {
  std::vector<Row> expected;
  for (const OptionRow& row : option_table) {
    // Rows without an option are the secrets that can be set by variable alone; their option cell
    // is expected to be empty.
    expected.emplace_back(row.option.empty() ? "" : std::string(row.option) + " " + std::string(row.argument),
                          std::string(row.variable), std::string(row.default_text));
  }
  std::vector<Row> documented;
  std::istringstream page(read_source_file("docs/bridge.md"));
  bool in_table = false;
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with("| option | variable | default |")) {
      in_table = true;
      continue;
    }
    // Lines before the table's heading and the rule beneath it are skipped; the first line after
    // that without a leading bar ends the table.
    if (!in_table || line.starts_with("|---")) continue;
    if (!line.starts_with("|")) break;
    std::vector<std::string> cells;
    // Dropping the leading bar makes the first cell the option; with it, splitting would give an
    // empty cell first and shift the columns.
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(trimmed(cell));
    ASSERT_GE(cells.size(), 3u) << line;
    documented.emplace_back(backquoted(cells[0]), backquoted(cells[1]), unquoted(cells[2]));
  }
  // Vectors compare in order, so the page must list the settings in the table's order too.
  EXPECT_EQ(documented, expected) << "docs/bridge.md's settings table and bridge/option_table.h differ";
}

TEST_F(SettingsTest, OptionTableDefaultsAreTheSettingsOwn) {
  const Settings defaults = parse({"--topic", "x"});
  for (const OptionRow& row : option_table) {
    if (row.option.empty() || !has_value_default(row)) continue;
    SCOPED_TRACE(std::string(row.option) + " " + std::string(row.default_text));
    // Giving the default explicitly must change nothing. If the table said 5 where the settings
    // start with 7, the two would differ here.
    EXPECT_EQ(parse({"--topic", "x", std::string(row.option), std::string(row.default_text)}), defaults);
  }
}

TEST_F(SettingsTest, HelpNamesEveryOptionAndVariable) {
  CLI::App app;
  Settings settings;
  add_options(app, settings);
  const std::string help = app.help() + variables_help();
  for (const OptionRow& row : option_table) {
    if (!row.option.empty()) {
      EXPECT_THAT(help, ::testing::HasSubstr(std::string(row.option)));
    }
    EXPECT_THAT(help, ::testing::HasSubstr(std::string(row.variable)));
  }
  std::istringstream lines(variables_help());
  // The limit of 80 columns is checked for the variables' part alone; the options' part is laid
  // out by CLI11.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// Every setting with an option is in the example, none that the table
// lacks; a default given there, commented out, is the default. The
// secrets themselves are left out of it on purpose: a file is the place
// for them.
TEST_F(SettingsTest, OptionTableIsTheExampleEnvironmentFilesList) {
  const std::string example = read_source_file("packaging/bridge.env.example");
  // The groups are the comment sign, the variable and the value: #KORVANE_BRIDGE_TIMEOUT=5 gives
  // #, the name and 5. A line with a space after the # does not match and is passed over as prose.
  const std::regex assignment(R"(^(#?)(KORVANE_BRIDGE_[A-Z_]+)=(.*)$)");
  std::vector<std::string> listed;
  std::istringstream lines(example);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, assignment)) continue;
    const std::string variable = match[2];
    listed.push_back(variable);
    const OptionRow* row = nullptr;
    for (const OptionRow& candidate : option_table) {
      if (candidate.variable == variable) row = &candidate;
    }
    // Must be an ASSERT: it leaves the test before the null row is used below.
    ASSERT_NE(row, nullptr) << variable << " is not a setting of the bridge";
    EXPECT_FALSE(row->option.empty()) << variable << " is a secret; the example names its file instead";
    // An assignment that is not commented out is an example value and may differ from the default.
    if (match[1] == "#" && has_value_default(*row)) {
      EXPECT_EQ(match[3].str(), std::string(row->default_text)) << variable;
    }
  }
  for (const OptionRow& row : option_table) {
    if (row.option.empty()) continue;
    // Unlike the docs page, the example may list the variables in an order of its own.
    EXPECT_NE(std::find(listed.begin(), listed.end(), std::string(row.variable)), listed.end())
        << row.variable << " is missing from packaging/bridge.env.example";
  }
}

}  // namespace
}  // namespace korvane::bridge
