#pragma once
// A recording of the bus in an SQLite database: its schema, and the
// statements `korvane record` writes it with and `korvane play` reads it
// with. Nothing here knows the network; docs/tool.md documents the schema
// for readers with other tools.
//
// Threads: a Recording is used from one thread at a time.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cli {

// What `meta` says a recording is, and the layout version this tool
// writes and reads.
inline constexpr std::string_view recording_format = "korvane-recording";
inline constexpr int recording_format_version = 1;

// Every failure to open, read or write a recording: one line naming the
// file and the cause ("cannot write recording r.db: No space left on
// device").
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A prepared statement, finalized with its owner.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// How `korvane record` treats a file that exists already.
enum class ExistingFile { refuse, append, replace };

// One row of `messages` as play reads it; the payload points into the
// statement and is valid until the next row.
struct RecordedMessage {
  std::int64_t seq = 0;
  std::int64_t monotonic_ns = 0;
  std::string_view topic;
  std::span<const std::uint8_t> payload;
};

class Recording {
 public:
  // Opens `path` for recording: creates it with the schema, or with
  // ExistingFile::append adds to the recording it holds (a file that is
  // not one is refused), or with ExistingFile::replace removes what is
  // there first. The file is in WAL mode, so readers can open it while it
  // grows. Throws RecordingError.
  static Recording create(const std::string& path, ExistingFile existing);
  // Opens an existing recording to play it. Throws RecordingError when
  // the file cannot be opened, is not a recording of a format this tool
  // reads, or is corrupt.
  static Recording open(const std::string& path);

  Recording(Recording&& other) noexcept;
  Recording& operator=(Recording&& other) noexcept;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  ~Recording();

  const std::string& path() const { return path_; }
  // True when create() made the file (rather than adding to one).
  bool created() const { return created_; }

  // ---- writing (record) ----
  // The start of a recording session: the tool's version and the server in
  // `meta` (and the start time, for a new recording), and a `resumed` row
  // in `gaps` when appending to messages already there.
  void begin_session(const std::string& server, std::int64_t started_ns);
  // Adds the topic to `topics` (again: its key on this server is updated).
  void add_topic(const std::string& name, std::uint64_t key);
  void begin();
  void commit();
  // Rolls back what is not committed; never throws.
  void rollback() noexcept;
  // Appends a message; returns its seq.
  std::int64_t insert_message(std::int64_t received_ns, std::int64_t monotonic_ns, const std::string& topic,
                              std::span<const std::uint8_t> payload);
  // Records messages lost between `after_seq` and the next message.
  void insert_gap(std::int64_t after_seq, std::string_view reason, std::int64_t first_ns, std::int64_t last_ns,
                  std::uint64_t messages, std::uint64_t bytes);
  // Writes `ended_ns` into meta, in a transaction of its own.
  void end_session(std::int64_t ended_ns);

  // ---- reading (play) ----
  std::vector<std::string> topics();
  // The seqs after which an appended session starts: no wait is due
  // across them, the time between sessions is not part of the recording.
  std::vector<std::int64_t> session_starts();
  std::optional<std::int64_t> last_monotonic_ns();
  std::optional<std::int64_t> first_monotonic_ns();
  // Starts reading the messages from seq `first_seq` on, in seq order;
  // next() gives each in turn and false at the end. Without the payload
  // (an empty span), rows that will not be played cost no read of it.
  void read_from(std::int64_t first_seq, bool with_payload);
  bool next(RecordedMessage& message);

  // A RecordingError naming the file, what was being done and SQLite's
  // cause (the system's, such as ENOSPC, where there is one).
  [[noreturn]] void fail(const std::string& doing) const;

 private:
  Recording(std::string path, sqlite3* db);
  void exec(const char* sql);
  void check_format();
  void prepare_writes();
  std::optional<std::string> meta(const char* key);
  void set_meta(const char* key, const std::string& value);

  std::string path_;
  sqlite3* db_ = nullptr;
  Statement insert_message_;
  Statement insert_gap_;
  Statement read_messages_;
  bool reading_payload_ = false;
  bool created_ = false;
};

}  // namespace korvane::cli
