/*
 * Tests CLogOutPut: letter levels filtered against a numeric threshold, numbered messages
 * formatted from a CMessageTable and levelled by id ranges, local-time stamps, message truncation,
 * size-based rotation into a backup file, and whole lines under concurrent writers. SetUp gives
 * each test a fresh directory, log and backup paths, a size limit of 1000, threshold 4, and
 * formats 300 and 305. Text after the "YYYY/MM/DD hh:mm:ss " stamp is compared through AfterStamp.
 * Where one test runs several cases, the log is removed before each case so that each case reads
 * only its own record.
 */
#include "log_out_put.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message_table.h"

namespace {

/// What follows the time stamp and its space, or "<no stamp>" when the line does not start with
/// "YYYY/MM/DD hh:mm:ss ". (std::regex trips GCC's uninitialised-use warning in sanitizer builds.)
std::string AfterStamp(const std::string& line) {
    // Each 'd' stands for any digit and every other character must match itself, so a line reading
    // "12a4/..." fails at the third character.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return "<no stamp>";
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return "<no stamp>";
    }
    return line.substr(shape.size());
}

// A missing file gives an empty vector, because the stream then yields no lines.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Used to prove that a refused or filtered write did not even create the file.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class LogOutPutTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "logoutput.XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so pattern then names the created
        // directory.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/proxy.log";
        m_backup = m_dir + "/proxy.log.bak";
        m_log.SetPath(m_path.c_str());
        m_log.SetBackupPath(m_backup.c_str());
        m_log.SetSizeLimit(1000);
        m_log.SetLevel(4);
        // Format 300 takes an unsigned and an int; format 305 passes a single string through
        // unchanged.
        m_table.Set(300, "listen failed on port %u, local %d");
        m_table.Set(305, "%s");
        m_log.SetModule(&m_table);
    }
    void TearDown() override {
        ::chmod(m_backup.c_str(), 0644);
        std::remove(m_path.c_str());
        std::remove(m_backup.c_str());
        ::rmdir(m_dir.c_str());
    }

    std::string m_dir, m_path, m_backup;
    CMessageTable m_table;
    CLogOutPut m_log;
};

TEST_F(LogOutPutTest, ThresholdZeroWritesNothing) {
    // At threshold 0 every letter, every numbered id and even id 999, which has no format, is
    // dropped, yet each call still returns true.
    m_log.SetLevel(0);
    m_log.AddRange("E", 300, 300);
    for (const char* level : {"N", "E", "W", "I", "D"}) {
        EXPECT_TRUE(m_log.Write("text", level)) << level;
    }
    EXPECT_TRUE(m_log.WriteMessage("TcpProxyBind", 300, 5900u, 1));
    EXPECT_TRUE(m_log.WriteMessage("Other", 999));
    EXPECT_FALSE(Exists(m_path));
}

TEST_F(LogOutPutTest, LevelLetterAgainstThreshold) {
    struct Case {
        const char* letter;
        uint32_t threshold;
        bool written;
    };
    const Case cases[] = {
        {"N", 1, true},
        {"E", 1, true},
        {"W", 1, false},
        {"W", 2, true},
        {"I", 2, false},
        {"I", 3, true},
        {"D", 3, false},
        {"D", 4, true},
        {"X", 4, false},
        {"", 4, false},
        {"e", 4, false},
        {"DD", 4, false},
        {"X", 0xFFFFFFFEu, false},
    };
    for (const Case& c : cases) {
        std::remove(m_path.c_str());
        m_log.SetLevel(c.threshold);
        EXPECT_TRUE(m_log.Write("record", c.letter));
        EXPECT_EQ(ReadLines(m_path).size(), c.written ? 1u : 0u)
            << "letter '" << c.letter << "' threshold " << c.threshold;
    }
    // A null letter maps to the largest 32-bit value.
    EXPECT_EQ(CLogOutPut::LevelNumber(nullptr), 0xFFFFFFFFu);
}

TEST_F(LogOutPutTest, LineFormatsUseLocalTime) {
    // A zone far from UTC shows whether the stamp is local time.
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz != nullptr ? oldTz : "";
    ::setenv("TZ", "JST-9", 1);
    ::tzset();

    m_log.AddRange("E", 300, 300);
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(m_log.Write("free text here", "E"));
    ASSERT_TRUE(m_log.WriteMessage("TcpProxyBind", 300, 5900u, 1));
    const std::time_t after = std::time(nullptr);

    const std::vector<std::string> lines = ReadLines(m_path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterStamp(lines[0]), "free text here");
    // A numbered line is category, id, level letter taken from the range, then the formatted
    // message.
    EXPECT_EQ(AfterStamp(lines[1]), "TcpProxyBind 300 E listen failed on port 5900, local 1");

    for (const std::string& line : lines) {
        std::tm parsed{};
        ASSERT_NE(::strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &parsed), nullptr) << line;
        // -1 lets mktime decide for itself whether daylight saving applies.
        parsed.tm_isdst = -1;
        const std::time_t stamp = std::mktime(&parsed);  // read back as local time
        // One second of slack covers a record stamped just as the second changes.
        EXPECT_GE(stamp, before - 1) << line;
        EXPECT_LE(stamp, after + 1) << line;
    }

    // Restores the caller's zone so that later tests see the original local time.
    if (oldTz != nullptr) {
        ::setenv("TZ", savedTz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(LogOutPutTest, NumberedMessageLevelComesFromFirstMatchingRange) {
    // The first range that contains the id decides its letter: 300 gets D, although a later range
    // names it E. Ids in no range, such as 299, 311 or 12345, get N. For example, id 300 at
    // threshold 3 is dropped, because D needs 4.
    m_log.AddRange("D", 300, 310);
    m_log.AddRange("E", 300, 300);  // shadowed by the first range
    m_log.AddRange("W", 400, 400);
    struct Case {
        unsigned id;
        uint32_t threshold;
        const char* expectedLetter;  // null: nothing written
    };
    const Case cases[] = {
        {300, 4, "D"}, {300, 3, nullptr}, {310, 4, "D"}, {311, 1, "N"},
        {400, 2, "W"}, {400, 1, nullptr}, {299, 1, "N"}, {12345, 1, "N"},
    };
    for (const Case& c : cases) {
        std::remove(m_path.c_str());
        m_log.SetLevel(c.threshold);
        EXPECT_TRUE(m_log.WriteMessage("Cat", c.id, "x"));
        const std::vector<std::string> lines = ReadLines(m_path);
        if (c.expectedLetter == nullptr) {
            EXPECT_TRUE(lines.empty()) << "id " << c.id << " threshold " << c.threshold;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << "id " << c.id << " threshold " << c.threshold;
        // For id 300 this is " Cat 300 D ".
        const std::string middle = " Cat " + std::to_string(c.id) + " " + c.expectedLetter + " ";
        EXPECT_NE(lines[0].find(middle), std::string::npos)
            << "id " << c.id << " threshold " << c.threshold << ": " << lines[0];
    }
}

TEST_F(LogOutPutTest, WithoutMessageTableNumberedMessagesAreRefused) {
    // Without a table, WriteMessage returns false and creates no file. With a table, an id that
    // has no format still gives a line with an empty message.
    m_log.SetModule(nullptr);
    EXPECT_FALSE(m_log.WriteMessage("Cat", 300, 1u, 1));
    EXPECT_FALSE(Exists(m_path));
    // An id without a format is written with an empty message.
    m_log.SetModule(&m_table);
    EXPECT_TRUE(m_log.WriteMessage("Cat", 777));
    const std::vector<std::string> lines = ReadLines(m_path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterStamp(lines[0]), "Cat 777 N ");
}

TEST_F(LogOutPutTest, MessageIsCutAt255Characters) {
    // Both a 1000-character argument and a 300-character format that has no placeholders come out
    // as exactly 255 characters.
    const std::string longArgument(1000, 'x');
    const std::string longFormat(300, 'y');  // longer than the format buffer itself
    m_table.Set(500, longFormat);
    struct Case {
        unsigned id;
        const char* argument;
        std::string expected;
    };
    const Case cases[] = {
        {305, longArgument.c_str(), std::string(255, 'x')},
        {305, "short", "short"},
        {500, "", std::string(255, 'y')},
    };
    for (const Case& c : cases) {
        std::remove(m_path.c_str());
        ASSERT_TRUE(m_log.WriteMessage("Cut", c.id, c.argument));
        const std::vector<std::string> lines = ReadLines(m_path);
        ASSERT_EQ(lines.size(), 1u) << "id " << c.id;
        const std::string prefix = " Cut " + std::to_string(c.id) + " N ";
        const size_t at = lines[0].find(prefix);
        ASSERT_NE(at, std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].substr(at + prefix.size()), c.expected) << "id " << c.id;
    }
}

TEST_F(LogOutPutTest, SizeLimitZeroRotatesBeforeEveryRecord) {
    // With a limit of 0, each write first moves the current file to the backup. The log then holds
    // only the newest record, and the backup holds only the one before it.
    m_log.SetSizeLimit(0);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(m_log.Write(("record " + std::to_string(i)).c_str(), "N"));
        const std::vector<std::string> log = ReadLines(m_path);
        ASSERT_EQ(log.size(), 1u) << "after record " << i;
        EXPECT_NE(log[0].find("record " + std::to_string(i)), std::string::npos) << log[0];
        if (i > 1) {
            const std::vector<std::string> backup = ReadLines(m_backup);
            ASSERT_EQ(backup.size(), 1u) << "after record " << i;
            EXPECT_NE(backup[0].find("record " + std::to_string(i - 1)), std::string::npos)
                << backup[0];
        }
    }
}

TEST_F(LogOutPutTest, RotatesOnlyOnceTheFileReachesTheLimit) {
    // Each line is 20 + 1 + 99 + 1 = 121 bytes with the stamp: 8 lines make 968 bytes (below one
    // unit of 1000), 9 lines 1089 bytes, so the tenth record moves the file aside.
    m_log.SetSizeLimit(1);
    const std::string text(99, 'r');
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(m_log.Write(text.c_str(), "N"));
    EXPECT_EQ(ReadLines(m_path).size(), 9u);
    // Nine lines of 1089 bytes are still in one file, so the size is checked before a record is
    // written, not after.
    EXPECT_FALSE(Exists(m_backup));
    ASSERT_TRUE(m_log.Write("tenth", "N"));
    EXPECT_EQ(ReadLines(m_backup).size(), 9u);
    const std::vector<std::string> log = ReadLines(m_path);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("tenth"), std::string::npos);
}

TEST_F(LogOutPutTest, ReadOnlyBackupIsReplaced) {
    {
        std::ofstream old(m_backup);
        old << "old backup\n";
    }
    // A read-only backup does not stop rotation: afterwards it holds "first" in place of its old
    // content.
    ASSERT_EQ(::chmod(m_backup.c_str(), 0444), 0);
    m_log.SetSizeLimit(0);
    ASSERT_TRUE(m_log.Write("first", "N"));
    ASSERT_TRUE(m_log.Write("second", "N"));
    const std::vector<std::string> backup = ReadLines(m_backup);
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_NE(backup[0].find("first"), std::string::npos) << backup[0];
}

TEST_F(LogOutPutTest, UnopenableFileDropsTheRecord) {
    // The parent directory does not exist, so the file cannot be created; both calls still return
    // true, and the record is simply lost.
    const std::string missingDir = m_dir + "/missing/proxy.log";
    m_log.SetPath(missingDir.c_str());
    EXPECT_TRUE(m_log.Write("lost", "E"));
    EXPECT_TRUE(m_log.WriteMessage("Cat", 305, "lost"));
    EXPECT_FALSE(Exists(missingDir));
}

TEST_F(LogOutPutTest, ConcurrentWritersProduceWholeLines) {
    // Eight threads each write 200 records, alternating free text at E with numbered id 305, which
    // the range makes I. Each thread pads with its own letter, 'a' plus its index, and length, 40
    // plus ten times its index, so a line that mixes two writers shows up.
    constexpr int kThreads = 8;
    constexpr int kRecords = 200;
    // The large limit keeps all 1600 lines in one file, which the line count below needs.
    m_log.SetSizeLimit(100000);
    m_log.AddRange("I", 305, 305);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            const std::string padding(40 + 10 * t, static_cast<char>('a' + t));
            for (int i = 0; i < kRecords; ++i) {
                const std::string text =
                    "w" + std::to_string(t) + "-" + std::to_string(i) + "-" + padding;
                if (i % 2 == 0) {
                    m_log.Write(text.c_str(), "E");
                } else {
                    m_log.WriteMessage("Writer", 305, text.c_str());
                }
            }
        });
    }
    for (std::thread& writer : writers) writer.join();

    std::set<std::string> seen;
    const std::vector<std::string> lines = ReadLines(m_path);
    // Exactly 1600 lines means that no record was lost or split across lines.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
    const std::string numbered = "Writer 305 I ";
    for (const std::string& line : lines) {
        std::string record = AfterStamp(line);
        // Numbered records carry the "Writer 305 I " prefix; removing it lets both kinds parse
        // alike.
        const bool free = record.compare(0, numbered.size(), numbered) != 0;
        if (!free) record.erase(0, numbered.size());
        // record is "w<thread>-<index>-<padding>", exactly as that writer made it.
        int t = -1;
        int i = -1;
        int used = 0;
        // %n stores how many characters were consumed, so the padding starts there: "w3-17-ddd..."
        // gives t 3, i 17 and used 6.
        ASSERT_EQ(std::sscanf(record.c_str(), "w%d-%d-%n", &t, &i, &used), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kRecords) << line;
        // Even indices were written as free text and odd ones as numbered messages.
        EXPECT_EQ(free, i % 2 == 0) << line;
        EXPECT_EQ(record.substr(static_cast<size_t>(used)),
                  std::string(40 + 10 * t, static_cast<char>('a' + t)))
            << line;
        // The set catches a record that was written twice.
        EXPECT_TRUE(seen.insert(record).second) << "duplicate " << line;
    }
}

}  // namespace
