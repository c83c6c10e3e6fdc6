// `korvane record` and `korvane play` when things go wrong: a recorder
// killed with SIGKILL, a disk that fills, files that are not recordings or
// are damaged, and an output file that exists already.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recording_fixture.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the file whole and unconverted, for comparison before and after a command. A file that
// cannot be opened gives an empty string, not an error.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The recording's payloads on `topic`, in seq order.
std::vector<std::string> recorded_payloads(const std::string& path) {
  std::vector<std::string> payloads;
  for (const auto& row : query_recording(path, "SELECT payload FROM messages ORDER BY seq")) {
    payloads.push_back(row.at(0));
  }
  return payloads;
}

// Gives the payloads numbered `from` up to, but not including, `from + count`: numbered("k", 3000)
// ends with number 2999.
std::vector<std::string> numbered(const std::string& topic, std::size_t count, std::size_t from = 0) {
  std::vector<std::string> payloads;
  for (std::size_t i = from; i < from + count; ++i) payloads.push_back(numbered_payload(topic, i));
  return payloads;
}

// True when `got` is the first got.size() elements of `sent`.
bool is_prefix(const std::vector<std::string>& got, const std::vector<std::string>& sent) {
  // The size test must come first: this form of std::equal reads as many elements of `sent` as
  // `got` has, and would run past its end. An empty `got` counts as a prefix, so callers check the
  // size as well.
  return got.size() <= sent.size() && std::equal(got.begin(), got.end(), sent.begin());
}

// ---- a recorder that dies ---------------------------------------------------

TEST_F(RecordTest, KillNineLeavesEverythingUpToTheLastCommit) {
  const std::string path = dir_.file("killed.db");
  auto record = start_record({"-o", path, "k", "--commit-interval", "0.05"}, 1);
  // The first 2000 are known to be committed before the kill; the other 1000 are sent just ahead
  // of it, and their fate is left open.
  const auto sent = numbered("k", 3000);
  publish_all(server_.port(), std::vector<std::string>(2000, "k"), {sent.begin(), sent.begin() + 2000});
  ASSERT_TRUE(wait_for_rows(path, 2000)) << "the first 2000 messages were not committed";
  // More on the way while it dies: some may be committed, none half.
  publish_all(server_.port(), std::vector<std::string>(1000, "k"), {sent.begin() + 2000, sent.end()});
  // SIGKILL cannot be caught, so the recorder gets no chance to make a last commit or close the
  // file in order.
  record->signal(SIGKILL);
  ASSERT_EQ(record->wait_exit().signal, SIGKILL);

  EXPECT_EQ(recording_value(path, "PRAGMA integrity_check"), "ok");
  const auto got = recorded_payloads(path);
  // Any count from 2000 to 3000 is right, as long as the rows are the first ones sent: 2350 rows
  // must be numbers 0 to 2349.
  EXPECT_GE(got.size(), 2000u);
  EXPECT_TRUE(is_prefix(got, sent)) << "the recording is not the messages sent, in order";
  EXPECT_EQ(recording_value(path, "SELECT value FROM meta WHERE key = 'ended_ns'"), "");
  const ToolResult play = run({"play", path, "--as-fast-as-possible"});
  EXPECT_EQ(play.status.code, 0) << play.err;
  // Play must accept a recording that was never finished, and play exactly the rows that the query
  // found.
  EXPECT_THAT(play.err, HasSubstr("korvane: played " + std::to_string(got.size()) + " messages"));
}

// A tmpfs of its own, too small for what is recorded into it.
class SmallDisk {
 public:
  // A failed mount does not throw: the reason is kept, so that the test can skip itself and name
  // it. errno is read at once, before another call can change it.
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    std::filesystem::create_directories(path);
    const std::string options = std::string("size=") + size;
    if (::mount("korvane-test", path.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  // MNT_DETACH takes the mount out of the tree even while a process still has a file open in it,
  // where a plain unmount would fail as busy.
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(RecordTest, AFullDiskEndsWithStatusOneNamingTheCauseAfterCommittingWhatFits) {
  // The disk outlives the recorder, which is declared after it, and is unmounted before the
  // fixture's own members are destroyed.
  SmallDisk disk(dir_.file("small"), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a 1 MiB tmpfs (needs root or CAP_SYS_ADMIN): " << disk.error();
  const std::string path = dir_.file("small/full.db");
  auto record = start_record({"-o", path, "big", "--commit-interval", "0.02"}, 1);
  // 4 MiB in 1 KiB messages, four times what the disk holds, 128 at a
  // time, each lot committed before the next is sent: some commits fit.
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < 4096; ++i) {
    std::string payload = numbered_payload("big", i);
    // The padding only adds bulk. The number at the front keeps each payload distinct, so that a
    // lost or reordered message shows in the prefix check.
    payload.resize(1024, 'x');
    sent.push_back(payload);
  }
  // 4096 divides evenly by 128, so the iterators below stop exactly at the end of `sent`. A lot is
  // 128 KiB, so the payloads of eight lots alone would fill the 1 MiB disk, and the loop is
  // expected to stop early.
  constexpr std::size_t lot = 128;
  for (std::size_t from = 0; from < sent.size() && record->running(); from += lot) {
    publish_all(server_.port(), std::vector<std::string>(lot, "big"),
                {sent.begin() + static_cast<long>(from), sent.begin() + static_cast<long>(from + lot)});
    // This is the expected way out: the rows of a lot that does not fit never appear in the file.
    if (!wait_for_rows(path, static_cast<long long>(from + lot), record.get())) break;
  }

  const ExitStatus status = record->wait_exit();
  EXPECT_EQ(status.code, 1) << record->err();
  const auto lines = record->err_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("korvane: cannot write recording " + path + ": No space left on device"));
  EXPECT_THAT(lines.back(), HasSubstr("recorded up to the last commit"));
  // The failure adds a single line to the one that the recorder had already written.
  EXPECT_EQ(lines.size(), 2u) << record->err();

  EXPECT_EQ(recording_value(path, "PRAGMA integrity_check"), "ok");
  const auto got = recorded_payloads(path);
  // Something was kept, so the commits before the failure survived it; less than everything was
  // kept, so the disk really did fill.
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), sent.size());
  EXPECT_TRUE(is_prefix(got, sent)) << "the recording is not the messages sent, in order";
}

TEST_F(RecordTest, ARecordingThatNeverStartedLeavesNoFile) {
  const std::string path = dir_.file("never.db");
  const std::string port = std::to_string(free_udp_port());
  // Nothing listens on the port just found free, so the attempt can only end by its timeout, the 1
  // s named in the message.
  const ToolResult result = run_tool({"record", "-o", path, "news", "--port", port, "--timeout", "1"});
  EXPECT_EQ(result.status.code, 1);
  EXPECT_THAT(result.err, StartsWith("korvane: cannot connect to 127.0.0.1:" + port + " within 1 s"));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_FALSE(std::filesystem::exists(path)) << "the next attempt would find it in its way";
}

// ---- files that are not recordings ---------------------------------------------

struct BadFileCase {
  std::string name;
  // A plain function pointer is enough because the lambdas below capture nothing. What they need
  // from the running test comes in through `test`.
  std::string (*make)(RecordTest& test, const std::string& path);  // writes the file, returns its bytes
  std::string message;  // after "korvane: PATH "
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

// Joins the recording fixture with the case parameter. The helper is public because the lambdas in
// the case list call it from outside the class.
class BadFileTest : public RecordTest, public ::testing::WithParamInterface<BadFileCase> {
 public:
  // A finished recording of 300 messages of 1 KiB: many pages to damage.
  std::string make_recording(const std::string& path) {
    // With --count the recorder ends by itself after 300 messages, so once wait_exit returns the
    // file is complete and its bytes can be read.
    auto record = start_record({"-o", path, "news", "--count", "300"}, 1);
    std::vector<std::string> payloads = numbered("news", 300);
    // 300 payloads of 1 KiB fill at least 75 pages of 4096 bytes, far more than the two that the
    // DamagedPages case leaves intact.
    for (auto& payload : payloads) payload.resize(1024, 'y');
    publish_all(server_.port(), std::vector<std::string>(300, "news"), payloads);
    EXPECT_EQ(record->wait_exit().code, 0) << record->err();
    return bytes_of(path);
  }
};

TEST_P(BadFileTest, PlayAndAppendRefuseItInOneLineWithStatusOne) {
  const BadFileCase& c = GetParam();
  const std::string path = dir_.file("bad.db");
  // The file is made once and both commands run on it in turn. The comparison after each one also
  // shows that the append met the same file as the play.
  const std::string bytes = c.make(*this, path);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"play", path}, std::vector<std::string>{"record", "--append", "-o", path, "news"}}) {
    SCOPED_TRACE(command.front());
    const ToolResult result = run(command);
    EXPECT_EQ(result.status.code, 1) << result.err;
    EXPECT_THAT(result.err, StartsWith("korvane: " + path + " " + c.message)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes of binary
    // data.
    EXPECT_TRUE(bytes_of(path) == bytes) << "the file was changed";
  }
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of its statement, before the caller goes on to use the file.
std::string write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Record, BadFileTest,
    ::testing::Values(
        BadFileCase{"TextFile",
                    [](RecordTest&, const std::string& path) { return write_bytes(path, "news,hello\n"); },
                    "is not a Korvane recording: file is not a database"},
        BadFileCase{"AnotherDatabase",
                    [](RecordTest&, const std::string& path) {
                      // This is a sound SQLite database, even with a table called messages, so the
                      // refusal has to come from the check of the format and not from opening the
                      // file.
                      write_recording(path, "CREATE TABLE messages (x); INSERT INTO messages VALUES (1);");
                      return bytes_of(path);
                    },
                    "is not a Korvane recording: no meta row says format korvane-recording"},
        BadFileCase{"DamagedPages",
                    [](RecordTest& test, const std::string& path) {
                      // The cast holds because the only caller, the parameterized test above,
                      // passes itself, and its class derives from BadFileTest.
                      std::string bytes = static_cast<BadFileTest&>(test).make_recording(path);
                      // The schema's page survives; the pages of messages do not.
                      for (std::size_t i = 2 * 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
                      // The length is unchanged, so only the content of the pages can give the
                      // damage away; the next case tests a wrong length.
                      return write_bytes(path, bytes);
                    },
                    "is corrupt: "},
        BadFileCase{"Truncated",
                    [](RecordTest& test, const std::string& path) {
                      const std::string bytes = static_cast<BadFileTest&>(test).make_recording(path);
                      // The first third keeps the header, so the file still looks like a database
                      // but lacks most of its pages.
                      return write_bytes(path, bytes.substr(0, bytes.size() / 3));
                    },
                    "is corrupt: "}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// ---- an output file that exists ------------------------------------------------

TEST_F(RecordTest, AnExistingOutputIsRefusedUnlessAppendedToOrReplaced) {
  const std::string path = dir_.file("existing.db");
  auto first = start_record({"-o", path, "news", "--count", "2"}, 1);
  publish({"news"}, "one\ntwo\n");
  ASSERT_EQ(first->wait_exit().code, 0) << first->err();
  const std::string before = bytes_of(path);

  const ToolResult refused = run({"record", "-o", path, "news"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.err, "korvane: " + path + " exists: give --append to add to it or --force to replace it\n");
  // The refusal must leave the earlier recording as it was, byte for byte.
  EXPECT_TRUE(bytes_of(path) == before);

  // The count covers this session only: the file already holds two messages, yet the recorder
  // still waits for one more.
  auto appended = start_record({"-o", path, "--append", "news", "--count", "1"}, 1);
  publish({"news", "three"});
  ASSERT_EQ(appended->wait_exit().code, 0) << appended->err();
  EXPECT_EQ(recorded_payloads(path), (std::vector<std::string>{"one", "two", "three"}));
  // The time between the sessions is no part of the recording.
  EXPECT_EQ(recording_value(path, "SELECT after_seq FROM gaps WHERE reason = 'resumed'"), "2");

  auto replaced = start_record({"-o", path, "--force", "news", "--count", "1"}, 1);
  publish({"news", "four"});
  ASSERT_EQ(replaced->wait_exit().code, 0) << replaced->err();
  EXPECT_EQ(recorded_payloads(path), (std::vector<std::string>{"four"}));
  // Replacing drops the old gaps too: the `resumed` row of the append above must be gone along
  // with the messages.
  EXPECT_EQ(recording_value(path, "SELECT count(*) FROM gaps"), "0");

  // The two options contradict each other, which gives status 2, as distinct from the 1 of a
  // refused file.
  const ToolResult both = run({"record", "-o", path, "--append", "--force", "news"});
  EXPECT_EQ(both.status.code, 2) << both.err;
}

}  // namespace
}  // namespace korvane::test
