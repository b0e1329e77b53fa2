/*
 * Tests ExecCommand, which runs a program and returns its exit code, copying its standard output
 * into a string when given one, and MakePipeSuffix. Cases cover a missing program, plain exit
 * codes, death by signal, embedded zero bytes, arguments full of shell characters, over a megabyte
 * of output, and a background child that keeps the output pipe open.
 */
#include "checks/exec_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "checks/util_exception.h"

namespace {

TEST(ExecCommand, ProgramNotFoundGivesCreateProcessErrorTwo) {
    std::string captured = "old";
    // Whether output is null or points to a string, a missing program throws the same exception
    // with code 0.
    for (std::string* output : {static_cast<std::string*>(nullptr), &captured}) {
        try {
            ExecCommand("vireo-no-such-program", "-x", output);
            ADD_FAILURE() << "no exception";
        } catch (const Tqmr::Util::CUtilException& e) {
            EXPECT_EQ(e.GetMessage(), "::CreateProcess() Failed. Error Code = 2");
            EXPECT_STREQ(e.what(), "::CreateProcess() Failed. Error Code = 2");
            EXPECT_EQ(e.GetCode(), 0);
        }
    }
}

TEST(ExecCommand, ExitCodesAndOutput) {
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::uint32_t exitCode;
        std::string output;
    } cases[] = {
        {"writes nothing", {"true"}, 0, ""},
        {"fails quietly", {"false"}, 1, ""},
        {"exit code", {"sh", "-c", "echo out; echo err >&2; exit 7"}, 7, "out\n"},
        {"killed by a signal", {"sh", "-c", "kill -9 $$"}, 128 + 9, ""},
        {"zero bytes kept", {"printf", "a\\000b"}, 0, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting non-empty shows that ExecCommand replaces the output rather than appending to
        // it.
        std::string output = "previous contents";
        EXPECT_EQ(ExecCommand(c.argv, &output), c.exitCode);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(ExecCommand(c.argv, nullptr), c.exitCode);
    }
}

TEST(ExecCommand, ArgumentsReachTheProgramWithoutAShell) {
    std::string output;
    // The argument string is split on whitespace without a shell, so printf gets "%s|" and the
    // words "$HOME;echo", "`id`" and "*", and reuses the format for each word.
    EXPECT_EQ(ExecCommand("printf", "%s| $HOME;echo  `id`\t*", &output), 0u);
    EXPECT_EQ(output, "$HOME;echo|`id`|*|");
}

TEST(ExecCommand, MegabyteWrittenWhileRunningArrivesWhole) {
    std::string expected;
    for (int i = 1; i <= 160000; ++i) expected += std::to_string(i) + "\n";
    ASSERT_GT(expected.size(), 1000000u);
    std::string output;
    EXPECT_EQ(ExecCommand("seq", "1 160000", &output), 0u);
    EXPECT_EQ(output.size(), expected.size());
    // Comparing with == keeps a failure from printing both megabyte strings.
    EXPECT_TRUE(output == expected);
}

TEST(ExecCommand, ChildLeftRunningDoesNotHoldTheCall) {
    // The background sleep keeps the pipe open after its parent has ended.
    const auto start = std::chrono::steady_clock::now();
    std::string output;
    // The call must return when sh exits, not when the pipe closes; the 15-second bound is below
    // the 20-second sleep.
    EXPECT_EQ(ExecCommand({"sh", "-c", "sleep 20 & echo started"}, &output), 0u);
    EXPECT_EQ(output, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(MakePipeSuffix, ThirtyTwoCharactersSameWithinASecond) {
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Two calls in the same second must give the same 32-character suffix; up to five attempts are
    // made in case the clock ticks between them, and "leftover" checks that old contents are
    // replaced.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string first = "leftover";
        std::string second;
        const std::time_t before = std::time(nullptr);
        MakePipeSuffix(first);
        MakePipeSuffix(second);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(first.size(), 32u);
        EXPECT_EQ(first.find_first_not_of(alphabet), std::string::npos) << first;
        if (before == after) {
            EXPECT_EQ(first, second);
            return;
        }
    }
    FAIL() << "every attempt straddled a second";
}

}  // namespace
