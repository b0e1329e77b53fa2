/*
 * Exercises the code book that hands out seven-digit access codes. DrawCode is checked
 * statistically, while Issue, Consume, CustomerOf and DropIssuer run against a synthetic clock, so
 * expiry is tested without waiting. Issue takes an issuer id, the current time and a lifetime.
 * Consume takes a code, a customer id and the time, and yields the issuer id, or 0 when it
 * refuses.
 */
#include "access_code_book.h"

#include <gtest/gtest.h>

#include <set>

using std::chrono::seconds;
using Tqmr::QX::Broker::CAccessCodeBook;

TEST(AccessCodeBook, DrawsSevenDigitsUniformlyWithLeadingZeros) {
    int leadingZero = 0;
    int digitCount[10] = {};
    for (int i = 0; i < 5000; ++i) {
        const std::string code = CAccessCodeBook::DrawCode();
        ASSERT_EQ(code.size(), 7u) << code;
        ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
        if (code[0] == '0') ++leadingZero;
        for (const char c : code) ++digitCount[c - '0'];
    }
    // 3500 expected per digit; these bounds are many standard deviations wide.
    for (int d = 0; d < 10; ++d) EXPECT_GT(digitCount[d], 3000) << d;
    // About 500 of 5000 codes should start with '0', so 300 leaves a wide margin while still
    // catching codes formatted without zero padding.
    EXPECT_GT(leadingZero, 300);
}

TEST(AccessCodeBook, CodeIsUsedOnceAndOnlyBeforeItExpires) {
    CAccessCodeBook book;
    // A fixed point 1000 seconds past the clock's epoch; every time below is an offset from it, so
    // no test sleeps.
    const auto t0 = CAccessCodeBook::Clock::time_point{} + seconds(1000);
    std::string a, b;
    ASSERT_EQ(book.Issue(7, t0, seconds(60), a), CAccessCodeBook::IssueResult::Issued);
    ASSERT_EQ(book.Issue(7, t0, seconds(60), b), CAccessCodeBook::IssueResult::Issued);
    EXPECT_NE(a, b);
    // An eight-character string with a non-digit matches nothing and returns 0, the value every
    // refusal uses.
    EXPECT_EQ(book.Consume("0000000x", 9, t0), 0u);
    EXPECT_EQ(book.Consume(a, 9, t0 + seconds(5)), 7u);
    EXPECT_EQ(book.Consume(a, 10, t0 + seconds(6)), 0u) << "used";
    EXPECT_EQ(book.CustomerOf(a, 7), 9u);
    EXPECT_EQ(book.CustomerOf(a, 8), 0u) << "another issuer sees nothing";
    // The lifetime ends exactly at t0 + 60: a code issued at t0 for 60 seconds is already refused
    // at that instant.
    EXPECT_EQ(book.Consume(b, 10, t0 + seconds(60)), 0u) << "expired";

    std::string c;
    ASSERT_EQ(book.Issue(7, t0, seconds(60), c), CAccessCodeBook::IssueResult::Issued);
    book.DropIssuer(7);
    EXPECT_EQ(book.Consume(c, 10, t0), 0u) << "dies with its operator";
    // No entry of any kind remains after DropIssuer, not even the used code that CustomerOf still
    // found above.
    EXPECT_EQ(book.Size(), 0u);
}

TEST(AccessCodeBook, LimitsUnusedCodesPerIssuer) {
    CAccessCodeBook book;
    const auto t0 = CAccessCodeBook::Clock::time_point{} + seconds(1000);
    std::string code;
    for (std::size_t i = 0; i < CAccessCodeBook::kMaxUnusedPerIssuer; ++i)
        ASSERT_EQ(book.Issue(1, t0, seconds(60), code), CAccessCodeBook::IssueResult::Issued);
    // Once an issuer holds kMaxUnusedPerIssuer live, unused codes it gets Limit; the cap is per
    // issuer, so issuer 2 is still served.
    EXPECT_EQ(book.Issue(1, t0, seconds(60), code), CAccessCodeBook::IssueResult::Limit);
    EXPECT_EQ(book.Issue(2, t0, seconds(60), code), CAccessCodeBook::IssueResult::Issued);
    EXPECT_EQ(book.Issue(1, t0 + seconds(61), seconds(60), code),
              CAccessCodeBook::IssueResult::Issued)
        << "expired codes no longer count";
}
