#include "cli/recording.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <korvane/version.h>

namespace korvane::cli {

namespace {

// The layout docs/tool.md describes. Topic names are kept in each message
// as well as in `topics`, so that a reader needs no join to know where a
// message was published; they are short next to most payloads.
constexpr const char* schema = R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY NOT NULL,
  value TEXT
) WITHOUT ROWID;
CREATE TABLE topics (
  name TEXT PRIMARY KEY NOT NULL,
  key  INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE messages (
  seq          INTEGER PRIMARY KEY,
  received_ns  INTEGER NOT NULL,
  monotonic_ns INTEGER NOT NULL,
  topic        TEXT NOT NULL REFERENCES topics(name),
  payload      BLOB NOT NULL
);
CREATE TABLE gaps (
  after_seq INTEGER NOT NULL,
  reason    TEXT NOT NULL,
  first_ns  INTEGER NOT NULL,
  last_ns   INTEGER NOT NULL,
  messages  INTEGER NOT NULL,
  bytes     INTEGER NOT NULL
);
)sql";

constexpr const char* recording_tables[] = {"meta", "topics", "messages", "gaps"};

// Where a failure has a system cause, that names it better ("No space left
// on device") than SQLite's own words ("database or disk is full"). SQLite
// keeps no errno for a write the disk had no room for: that is what its
// FULL means, as this tool sets no page limit.
std::string cause_of(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xFF;
  if (code == SQLITE_FULL) return std::strerror(ENOSPC);
  const int system = sqlite3_system_errno(db);
  if (system != 0 && (code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_CANTOPEN)) {
    return std::strerror(system);
  }
  return sqlite3_errmsg(db);
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

// ---- Statement --------------------------------------------------------------

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) {
    statement_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement::Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

// ---- opening ------------------------------------------------------------------

Recording::Recording(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

Recording::Recording(Recording&& other) noexcept
    : path_(std::move(other.path_)),
      db_(std::exchange(other.db_, nullptr)),
      insert_message_(std::move(other.insert_message_)),
      insert_gap_(std::move(other.insert_gap_)),
      read_messages_(std::move(other.read_messages_)),
      reading_payload_(other.reading_payload_),
      created_(other.created_) {}

Recording& Recording::operator=(Recording&& other) noexcept {
  if (this != &other) {
    insert_message_ = std::move(other.insert_message_);
    insert_gap_ = std::move(other.insert_gap_);
    read_messages_ = std::move(other.read_messages_);
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    reading_payload_ = other.reading_payload_;
    created_ = other.created_;
  }
  return *this;
}

Recording::~Recording() {
  // Statements first: a connection with statements left is not closed.
  insert_message_ = Statement();
  insert_gap_ = Statement();
  read_messages_ = Statement();
  sqlite3_close_v2(db_);
}

void Recording::fail(const std::string& doing) const {
  const int code = sqlite3_errcode(db_) & 0xFF;
  if (code == SQLITE_NOTADB) throw RecordingError(path_ + " is not a Korvane recording: " + sqlite3_errmsg(db_));
  if (code == SQLITE_CORRUPT) throw RecordingError(path_ + " is corrupt: " + sqlite3_errmsg(db_));
  throw RecordingError("cannot " + doing + " " + path_ + ": " + cause_of(db_));
}

void Recording::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("write recording");
}

namespace {

sqlite3* open_database(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string cause = db != nullptr ? cause_of(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw RecordingError("cannot open " + path + ": " + cause);
  }
  sqlite3_extended_result_codes(db, 1);
  // Another reader (sqlite3, a script) may hold the file for a moment, as
  // a checkpoint does: wait for it rather than fail.
  sqlite3_busy_timeout(db, 2000);
  return db;
}

}  // namespace

void Recording::check_format() {
  Statement tables(db_, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN (?1, ?2, ?3, ?4)");
  if (tables.get() == nullptr) fail("read recording");
  for (int i = 0; i < 4; ++i) bind_text(tables.get(), i + 1, recording_tables[i]);
  if (sqlite3_step(tables.get()) != SQLITE_ROW) fail("read recording");
  const auto format = sqlite3_column_int(tables.get(), 0) == 4 ? meta("format") : std::nullopt;
  if (format != recording_format) {
    throw RecordingError(path_ + " is not a Korvane recording: no meta row says format " +
                         std::string(recording_format));
  }
  const auto version = meta("format_version");
  if (!version || std::atoi(version->c_str()) != recording_format_version) {
    throw RecordingError(path_ + " is a Korvane recording of format version " + version.value_or("(none)") +
                         "; this korvane reads version " + std::to_string(recording_format_version));
  }
}

Recording Recording::create(const std::string& path, ExistingFile existing) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (exists && existing == ExistingFile::refuse) {
    throw RecordingError(path + " exists: give --append to add to it or --force to replace it");
  }
  if (exists && existing == ExistingFile::replace) {
    // The write-ahead log and its index belong to the file replaced: left
    // behind, they would be taken for the new file's.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (!std::filesystem::remove(path + suffix, error) && error) {
        throw RecordingError("cannot replace " + path + suffix + ": " + error.message());
      }
    }
  }
  const bool adding = exists && existing == ExistingFile::append;
  Recording recording(path, open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  // Checked first: a file that is not a recording is left as it was.
  if (adding) recording.check_format();
  // WAL lets readers open the file while it grows, and a process killed
  // between commits leaves every committed transaction in place. NORMAL
  // syncs at checkpoints only: that loses nothing to a crash of the
  // process, only to one of the machine, and keeps the disk's flushes off
  // every commit.
  recording.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  if (!adding) {
    recording.exec("BEGIN");
    recording.exec(schema);
    recording.set_meta("format", std::string(recording_format));
    recording.set_meta("format_version", std::to_string(recording_format_version));
    recording.exec("COMMIT");
  }
  recording.prepare_writes();
  recording.created_ = !adding;
  return recording;
}

Recording Recording::open(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) throw RecordingError("cannot open " + path + ": no such file");
  // Read-write where the file allows it: a recording killed mid-write
  // leaves a log that the first writer to open it folds back in. SQLite
  // falls back to reading alone for a file the user cannot write.
  Recording recording(path, open_database(path, SQLITE_OPEN_READWRITE));
  recording.check_format();
  return recording;
}

void Recording::prepare_writes() {
  insert_message_ = Statement(
      db_, "INSERT INTO messages (received_ns, monotonic_ns, topic, payload) VALUES (?1, ?2, ?3, ?4)");
  if (insert_message_.get() == nullptr) fail("prepare recording");
  insert_gap_ = Statement(
      db_, "INSERT INTO gaps (after_seq, reason, first_ns, last_ns, messages, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (insert_gap_.get() == nullptr) fail("prepare recording");
}

// ---- meta -------------------------------------------------------------------

std::optional<std::string> Recording::meta(const char* key) {
  Statement select(db_, "SELECT value FROM meta WHERE key = ?1");
  if (select.get() == nullptr) fail("read recording");
  bind_text(select.get(), 1, key);
  const int rc = sqlite3_step(select.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail("read recording");
  const auto* text = sqlite3_column_text(select.get(), 0);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

void Recording::set_meta(const char* key, const std::string& value) {
  Statement upsert(db_, "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2");
  if (upsert.get() == nullptr) fail("write recording");
  bind_text(upsert.get(), 1, key);
  bind_text(upsert.get(), 2, value);
  if (sqlite3_step(upsert.get()) != SQLITE_DONE) fail("write recording");
}

// ---- writing ------------------------------------------------------------------

void Recording::begin_session(const std::string& server, std::int64_t started_ns) {
  exec("BEGIN");
  set_meta("tool_version", KORVANE_VERSION_STRING);
  set_meta("server", server);
  if (!meta("started_ns")) {
    set_meta("started_ns", std::to_string(started_ns));
  } else {
    // Between the sessions of one file, time passed that nobody recorded.
    Statement last(db_, "SELECT max(seq) FROM messages");
    if (last.get() == nullptr || sqlite3_step(last.get()) != SQLITE_ROW) fail("read recording");
    insert_gap(sqlite3_column_int64(last.get(), 0), "resumed", started_ns, started_ns, 0, 0);
  }
  // Written again at the end; until then, a reader sees a recording
  // still being made, or one whose recorder was killed.
  set_meta("ended_ns", "");
  exec("COMMIT");
}

void Recording::add_topic(const std::string& name, std::uint64_t key) {
  Statement upsert(db_, "INSERT INTO topics (name, key) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET key = ?2");
  if (upsert.get() == nullptr) fail("write recording");
  bind_text(upsert.get(), 1, name);
  sqlite3_bind_int64(upsert.get(), 2, static_cast<std::int64_t>(key));
  if (sqlite3_step(upsert.get()) != SQLITE_DONE) fail("write recording");
}

void Recording::begin() { exec("BEGIN"); }

void Recording::commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("write recording");
}

void Recording::rollback() noexcept {
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Recording::insert_message(std::int64_t received_ns, std::int64_t monotonic_ns, const std::string& topic,
                                       std::span<const std::uint8_t> payload) {
  sqlite3_stmt* insert = insert_message_.get();
  sqlite3_bind_int64(insert, 1, received_ns);
  sqlite3_bind_int64(insert, 2, monotonic_ns);
  bind_text(insert, 3, topic);
  // An empty payload is a zero-length blob, not NULL.
  sqlite3_bind_blob64(insert, 4, payload.empty() ? "" : static_cast<const void*>(payload.data()), payload.size(),
                      SQLITE_STATIC);
  const int rc = sqlite3_step(insert);
  sqlite3_reset(insert);
  if (rc != SQLITE_DONE) fail("write recording");
  return sqlite3_last_insert_rowid(db_);
}

void Recording::insert_gap(std::int64_t after_seq, std::string_view reason, std::int64_t first_ns,
                           std::int64_t last_ns, std::uint64_t messages, std::uint64_t bytes) {
  // Used before the statements are prepared too (a session's start).
  Statement own;
  sqlite3_stmt* insert = insert_gap_.get();
  if (insert == nullptr) {
    own = Statement(db_, "INSERT INTO gaps (after_seq, reason, first_ns, last_ns, messages, bytes) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert = own.get();
    if (insert == nullptr) fail("write recording");
  }
  sqlite3_bind_int64(insert, 1, after_seq);
  bind_text(insert, 2, reason);
  sqlite3_bind_int64(insert, 3, first_ns);
  sqlite3_bind_int64(insert, 4, last_ns);
  sqlite3_bind_int64(insert, 5, static_cast<std::int64_t>(messages));
  sqlite3_bind_int64(insert, 6, static_cast<std::int64_t>(bytes));
  const int rc = sqlite3_step(insert);
  sqlite3_reset(insert);
  if (rc != SQLITE_DONE) fail("write recording");
}

void Recording::end_session(std::int64_t ended_ns) {
  exec("BEGIN");
  set_meta("ended_ns", std::to_string(ended_ns));
  exec("COMMIT");
}

// ---- reading ------------------------------------------------------------------

std::vector<std::string> Recording::topics() {
  Statement select(db_, "SELECT name FROM topics ORDER BY name");
  if (select.get() == nullptr) fail("read recording");
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0)));
  }
  if (rc != SQLITE_DONE) fail("read recording");
  return names;
}

std::vector<std::int64_t> Recording::session_starts() {
  Statement select(db_, "SELECT after_seq FROM gaps WHERE reason = 'resumed' ORDER BY after_seq");
  if (select.get() == nullptr) fail("read recording");
  std::vector<std::int64_t> seqs;
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) seqs.push_back(sqlite3_column_int64(select.get(), 0));
  if (rc != SQLITE_DONE) fail("read recording");
  return seqs;
}

namespace {

std::optional<std::int64_t> single_value(const Recording& recording, sqlite3* db, const char* sql) {
  Statement select(db, sql);
  if (select.get() == nullptr) recording.fail("read recording");
  const int rc = sqlite3_step(select.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) recording.fail("read recording");
  return sqlite3_column_int64(select.get(), 0);
}

}  // namespace

std::optional<std::int64_t> Recording::first_monotonic_ns() {
  return single_value(*this, db_, "SELECT monotonic_ns FROM messages ORDER BY seq LIMIT 1");
}

std::optional<std::int64_t> Recording::last_monotonic_ns() {
  return single_value(*this, db_, "SELECT monotonic_ns FROM messages ORDER BY seq DESC LIMIT 1");
}

void Recording::read_from(std::int64_t first_seq, bool with_payload) {
  read_messages_ = Statement(db_, with_payload ? "SELECT seq, monotonic_ns, topic, payload FROM messages "
                                                 "WHERE seq >= ?1 ORDER BY seq"
                                               : "SELECT seq, monotonic_ns, topic FROM messages "
                                                 "WHERE seq >= ?1 ORDER BY seq");
  if (read_messages_.get() == nullptr) fail("read recording");
  sqlite3_bind_int64(read_messages_.get(), 1, first_seq);
  reading_payload_ = with_payload;
}

bool Recording::next(RecordedMessage& message) {
  sqlite3_stmt* select = read_messages_.get();
  const int rc = sqlite3_step(select);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) fail("read recording");
  message.seq = sqlite3_column_int64(select, 0);
  message.monotonic_ns = sqlite3_column_int64(select, 1);
  const auto* topic = reinterpret_cast<const char*>(sqlite3_column_text(select, 2));
  message.topic = topic != nullptr ? std::string_view(topic, static_cast<std::size_t>(sqlite3_column_bytes(select, 2)))
                                   : std::string_view();
  message.payload = {};
  if (reading_payload_) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 3));
    message.payload = {bytes, static_cast<std::size_t>(sqlite3_column_bytes(select, 3))};
  }
  return true;
}

}  // namespace korvane::cli
