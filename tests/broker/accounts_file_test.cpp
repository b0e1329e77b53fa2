/*
 * Checks the accounts file that stores operator and customer passwords as salted PBKDF2-SHA256
 * records. A round trip adds records, saves, inspects the raw text and permissions, then reloads
 * into a fresh object and verifies passwords. Other tests probe the name rules, the hash string
 * parser and malformed files. Load's second argument decides whether a missing file is accepted,
 * as the last test shows. TempDir gives each test its own directory under /tmp and deletes it,
 * with everything inside, on destruction.
 */
#include "accounts_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using Tqmr::QX::Broker::CAccountsFile;

namespace {

class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place with a unique suffix and creates the
        // directory, so the buffer must be writable.
        char tmpl[] = "/tmp/vireo-accounts-XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(AccountsFile, SavedRecordsVerifyAfterReloadAndHoldNoPassword) {
    TempDir dir;
    const std::string path = dir.File("accounts");
    std::string error;
    CAccountsFile file;
    // Loading a path that does not exist yet succeeds only because missing files are allowed here.
    ASSERT_TRUE(file.Load(path, true, error)) << error;
    ASSERT_TRUE(file.AddOperator("alice", "alice-secret-1", error)) << error;
    ASSERT_TRUE(file.AddOperator("bob", "bob-secret-2", error)) << error;
    ASSERT_TRUE(file.SetCustomerPassword("customer-secret-3", error)) << error;
    ASSERT_TRUE(file.Save(path, error)) << error;

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Save leaves the file readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string text = ReadAll(path);
    for (const char* secret : {"alice-secret-1", "bob-secret-2", "customer-secret-3"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    const std::regex hash(R"(pbkdf2-sha256\$20000\$[0-9a-f]{32}\$[0-9a-f]{64})");
    // Each line must be a whole record: customer-password or a named operator, then the scheme,
    // 20000 rounds, 32 hex digits of salt and 64 hex digits, which is the 32-byte SHA-256 output
    // size.
    const std::regex line("(customer-password |operator [a-z]+ )" +
                          std::string(R"(pbkdf2-sha256\$20000\$[0-9a-f]{32}\$[0-9a-f]{64})"));
    std::istringstream lines(text);
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++count;
    }
    // Two operators plus one customer password give exactly three records.
    EXPECT_EQ(count, 3);

    CAccountsFile loaded;
    ASSERT_TRUE(loaded.Load(path, false, error)) << error;
    EXPECT_TRUE(loaded.VerifyOperator("alice", "alice-secret-1"));
    EXPECT_TRUE(loaded.VerifyOperator("bob", "bob-secret-2"));
    EXPECT_FALSE(loaded.VerifyOperator("alice", "bob-secret-2"));
    EXPECT_FALSE(loaded.VerifyOperator("carol", "alice-secret-1"));
    // A proper prefix of the right password must not verify.
    EXPECT_FALSE(loaded.VerifyOperator("alice", "alice-secret-"));
    EXPECT_TRUE(loaded.VerifyCustomerPassword("customer-secret-3"));
    EXPECT_FALSE(loaded.VerifyCustomerPassword("customer-secret-4"));
    EXPECT_FALSE(loaded.VerifyCustomerPassword(""));

    // Replacing a password keeps one record per operator.
    ASSERT_TRUE(loaded.AddOperator("alice", "alice-new", error));
    ASSERT_TRUE(loaded.Save(path, error));
    CAccountsFile again;
    ASSERT_TRUE(again.Load(path, false, error));
    EXPECT_TRUE(again.VerifyOperator("alice", "alice-new"));
    EXPECT_FALSE(again.VerifyOperator("alice", "alice-secret-1"));
}

TEST(AccountsFile, SaltMakesEveryHashDifferent) {
    // Same password and same default rounds, so the two strings can differ only because each call
    // draws its own salt.
    EXPECT_NE(CAccountsFile::HashPassword("same"), CAccountsFile::HashPassword("same"));
}

TEST(AccountsFile, RefusesBadOperatorNamesAndEmptyPasswords) {
    CAccountsFile file;
    std::string error;
    // Empty, digit-only (even a single digit), whitespace and control-character names are refused;
    // letters mixed with digits, as in op7, pass.
    for (const char* name : {"", "1234567", "0", "has space", "tab\there", "\x01x"})
        EXPECT_FALSE(file.AddOperator(name, "pw", error)) << "name '" << name << "'";
    EXPECT_TRUE(file.AddOperator("op7", "pw", error));
    EXPECT_FALSE(file.AddOperator("carol", "", error));
    EXPECT_FALSE(file.SetCustomerPassword("", error));
    // 65 characters is over the length limit.
    EXPECT_FALSE(CAccountsFile::IsValidOperatorName(std::string(65, 'a')));
}

TEST(AccountsFile, MalformedInputIsRefused) {
    // The rounds are passed explicitly as 1000, so the bad records derived below have a known
    // layout.
    const std::string good = CAccountsFile::HashPassword("pw", 1000);
    ASSERT_TRUE(CAccountsFile::VerifyHash(good, "pw"));
    // The prefix pbkdf2-sha256$ is 14 characters, so find('$', 14) lands on the separator after
    // the rounds field, and the zero and huge cases replace only that field. The no-hash case
    // keeps the 32-digit salt found between the last two separators but drops the digest.
    const struct {
        const char* what;
        std::string record;
    } records[] = {
        {"empty", ""},
        {"other scheme", "md5$1000$00$00"},
        {"no hash",
         "pbkdf2-sha256$1000$" + good.substr(good.rfind('$', good.rfind('$') - 1) + 1, 32)},
        {"zero rounds", "pbkdf2-sha256$0" + good.substr(good.find('$', 14))},
        {"huge rounds", "pbkdf2-sha256$999999999" + good.substr(good.find('$', 14))},
        {"short hash", good.substr(0, good.size() - 2)},
        {"upper-case hex", good.substr(0, good.size() - 1) + "G"},
    };
    // Every malformed record is refused rather than verified against pw.
    for (const auto& c : records) EXPECT_FALSE(CAccountsFile::VerifyHash(c.record, "pw")) << c.what;

    TempDir dir;
    std::string error;
    // A missing hash, a value that is no hash, a customer-password line with an extra field, an
    // unknown keyword and a digit-only operator name each make the whole Load fail.
    const char* files[] = {"operator alice\n", "operator alice nothash\n",
                           "customer-password a b\n", "user alice x\n",
                           "operator 1234567 pbkdf2-sha256$1$00$00\n"};
    for (const char* text : files) {
        // The temporary ofstream flushes and closes at the end of this statement, before Load
        // reads the file.
        std::ofstream(dir.File("bad")) << text;
        CAccountsFile file;
        EXPECT_FALSE(file.Load(dir.File("bad"), false, error)) << text;
    }
    CAccountsFile missing;
    EXPECT_FALSE(missing.Load(dir.File("missing"), false, error));
    // The same missing file is accepted once the second argument allows it.
    EXPECT_TRUE(missing.Load(dir.File("missing"), true, error));
}
