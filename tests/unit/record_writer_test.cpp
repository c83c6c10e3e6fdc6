// The writer of `korvane record` when the disk does not keep up: what the
// queue cannot hold is counted and written as a gap, in its place among
// the messages, and the summary says so. The disk is "held" by another
// connection's write lock, which the writer waits on as it would on a
// slow disk.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cli/record_writer.h"
#include "cli/recording.h"

namespace korvane::cli {
namespace {

class ScratchFile {
 public:
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-writer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~ScratchFile() { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/r.db"; }

 private:
  std::string dir_;
};

sqlite3* open_db(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  return db;
}

std::string value_of(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string value;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_finalize(statement);
  return value;
}

Delivery delivery(TopicKey key, std::size_t size, char fill) {
  return Delivery{key, std::nullopt, Bytes(size, static_cast<std::uint8_t>(fill))};
}

TEST(RecordWriterTest, AFullQueueBecomesOneCountedGapInItsPlace) {
  ScratchFile file;
  Recording recording = Recording::create(file.path(), ExistingFile::refuse);
  recording.add_topic("news", 1);
  recording.begin_session("127.0.0.1:6767", 1);

  // Held before the writer has anything: its first insert waits on it.
  sqlite3* holder = open_db(file.path());
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  constexpr std::size_t pushed = 200;
  RecordSummary summary;
  {
    // Room for about four 1000-byte messages.
    RecordWriter writer(std::move(recording), {{1, "news"}}, 4096, std::chrono::milliseconds(10));
    for (std::size_t i = 0; i < pushed; ++i) {
      writer.push(static_cast<std::int64_t>(100 + i), static_cast<std::int64_t>(i), delivery(1, 1000, 'a'));
    }
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    // The queue has room again: this one follows the gap.
    writer.push(1000, 1000, delivery(1, 3, 'z'));
    writer.finish(2000, summary);
  }
  sqlite3_close(holder);

  EXPECT_EQ(summary.gaps, 1u);
  EXPECT_GT(summary.lost, pushed / 2);
  EXPECT_EQ(summary.messages + summary.lost, pushed + 1);
  EXPECT_EQ(summary.bytes, (summary.messages - 1) * 1000 + 3);

  sqlite3* db = open_db(file.path());
  const std::string kept = std::to_string(summary.messages - 1);
  EXPECT_EQ(value_of(db, "SELECT count(*) FROM messages"), std::to_string(summary.messages));
  EXPECT_EQ(value_of(db, "SELECT after_seq || ' ' || reason || ' ' || messages || ' ' || bytes FROM gaps"),
            kept + " queue full " + std::to_string(summary.lost) + " " + std::to_string(summary.lost * 1000));
  // The first and last receive times of what was lost, after what was kept.
  EXPECT_EQ(value_of(db, "SELECT first_ns || ' ' || last_ns FROM gaps"),
            std::to_string(100 + summary.messages - 1) + " " + std::to_string(100 + pushed - 1));
  EXPECT_EQ(value_of(db, "SELECT hex(payload) FROM messages ORDER BY seq DESC LIMIT 1"), "7A7A7A");
  EXPECT_EQ(value_of(db, "SELECT value FROM meta WHERE key = 'ended_ns'"), "2000");
  sqlite3_close(db);
}

}  // namespace
}  // namespace korvane::cli
