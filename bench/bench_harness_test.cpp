// The harness's own arithmetic and order of rounds: a fault here would
// print plausible figures that mean something else.
#include "bench_harness.h"
#include "test_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;

// The expected figures stand in the order of Spread's members: median, low quartile, high
// quartile, minimum, maximum. The first inner braces of a case fill the base class.
struct SpreadCase : calderix::test::NamedCase {
    std::vector<double> values;
    bench::Spread expected;
};

class SpreadOf : public ::testing::TestWithParam<SpreadCase> {};

// For 4, 1, 3, 2 the sorted positions are 1.5, 0.75 and 2.25, which gives a median of 2.5 and
// quartiles of 1.75 and 3.25. In the case with the outlier, 100 shows up in the maximum alone: the
// median stays 3 and the quartiles 2 and 4.
TEST_P(SpreadOf, GivesTheMedianQuartilesAndExtremes) {
    const bench::Spread spread = bench::spreadOf(GetParam().values);
    const bench::Spread& expected = GetParam().expected;
    EXPECT_DOUBLE_EQ(spread.median, expected.median);
    EXPECT_DOUBLE_EQ(spread.lowQuartile, expected.lowQuartile);
    EXPECT_DOUBLE_EQ(spread.highQuartile, expected.highQuartile);
    EXPECT_DOUBLE_EQ(spread.min, expected.min);
    EXPECT_DOUBLE_EQ(spread.max, expected.max);
}

// Quartiles between order statistics, as spreadsheets and R's default do.
INSTANTIATE_TEST_SUITE_P(
    Values, SpreadOf,
    ::testing::Values(SpreadCase{{"none"}, {}, {0, 0, 0, 0, 0}}, SpreadCase{{"one"}, {5}, {5, 5, 5, 5, 5}},
                      SpreadCase{{"even_count_unsorted"}, {4, 1, 3, 2}, {2.5, 1.75, 3.25, 1, 4}},
                      SpreadCase{{"odd_count_with_an_outlier"}, {100, 3, 1, 4, 2}, {3, 2, 4, 1, 100}},
                      SpreadCase{{"seven"}, {7, 6, 5, 4, 3, 2, 1}, {4, 2.5, 5.5, 1, 7}}),
    calderix::test::CaseName());

TEST(Ratios, PairRoundsByIndexAndLeaveOutRoundsOfNoTime) {
    // 2 / 1 and 9 / 3 remain. 4 / 0 and 0 / 3 each have a side of no time, and the 5 has no
    // partner.
    EXPECT_THAT(bench::ratios({2, 4, 0, 9, 5}, {1, 0, 3, 3}), ElementsAre(2.0, 3.0));
    // Here the denominators are the longer list, and their last entry is the one ignored.
    EXPECT_THAT(bench::ratios({0.5, 0.25}, {0.25, 1, 2}), ElementsAre(2.0, 0.25));
}

TEST(Harness, LengthensRoundsToTheStepsOfACoarseClock) {
    bench::Settings settings;
    settings.roundSeconds = 0.001;
    // So many steps that even a fine clock decides the length: a step of 0.1 us makes a round of
    // 0.1 s. No loop is run, so the long round costs the test nothing.
    settings.stepsPerRound = 1000000;
    const bench::Harness harness(settings);
    EXPECT_GT(harness.clockStep(), 0);
    EXPECT_DOUBLE_EQ(harness.roundSeconds(), std::max(0.001, harness.clockStep() * 1000000));
    settings.stepsPerRound = 0;
    // With 0 steps the product is 0 whatever step this second harness measures, so the requested
    // length stands exactly.
    EXPECT_DOUBLE_EQ(bench::Harness(settings).roundSeconds(), 0.001);
}

TEST(Context, RecordsFiguresTabSeparatedAndKeepsTheFirstFailure) {
    std::FILE* const file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    bench::Settings settings;
    settings.stepsPerRound = 0;
    const bench::Harness harness(settings);
    // Not pinned, so the test leaves its own thread's processors alone.
    const bench::Placement placement(false);
    const bench::Context context(harness, placement, file);
    // The spread of 1 to 5 has median 3, quartiles 2 and 4, and extremes 1 and 5; the scale of 2
    // turns these into 6, 4, 8, 2 and 10.
    context.record("ratio", bench::spreadOf({1, 2, 3, 4, 5}), 2);
    context.record("count", 29);
    context.fail("first");
    context.fail("second");
    // C requires a repositioning or a flush between writing to a stream and reading from it; this
    // does it and goes back to the start.
    std::rewind(file);
    char text[256] = {};
    const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    EXPECT_EQ(std::string(text, size), "ratio\t6\t4\t8\t2\t10\ncount\t29\t29\t29\t29\t29\n");
    EXPECT_EQ(context.failure(), "first");
}

TEST(Harness, RunsTheLoopsInTurnReversedEveryOtherRoundEachPreparedFirst) {
    bench::Settings settings;
    settings.rounds = 3;
    settings.roundSeconds = 0.0005;
    settings.stepsPerRound = 0;
    std::string calls;
    int rounds = 0;
    settings.beforeRound = [&] { ++rounds; };
    const bench::Harness harness(settings);
    std::vector<std::uint64_t> items[2];
    // A run adds its upper-case letter to calls and its prepare the lower-case one, so the string
    // is a trace of the order in which the harness called them.
    const auto loop = [&](char name, std::vector<std::uint64_t>& counts) {
        return bench::Loop{[&calls, &counts, name](std::uint64_t n) {
                               calls += name;
                               counts.push_back(n);
                               // volatile keeps the compiler from dropping the sum. The time then
                               // grows with n, which the doubling in the sizing needs in order to
                               // end early.
                               volatile std::uint64_t sum = 0;
                               for (std::uint64_t i = 0; i < n * 1000; ++i) {
                                   sum = sum + i;
                               }
                           },
                           [&calls, name](std::uint64_t) { calls += static_cast<char>(name - 'A' + 'a'); }};
    };
    const auto times = harness.alternate({loop('A', items[0]), loop('B', items[1])});

    // Sizing first, loop by loop: one item, then one, two, four... each
    // prepared; then the rounds.
    const std::string sizing = calls.substr(0, calls.size() - 12);
    // The first b is where the sizing of the second loop starts; nothing but the first loop's
    // letters may come before it.
    const std::size_t sizingA = sizing.find('b');
    EXPECT_EQ(sizing.find_first_not_of("aA"), sizingA);
    for (std::size_t i = 0; i < sizing.size(); i += 2) {
        EXPECT_EQ(sizing.substr(i, 2), i < sizingA ? "aA" : "bB") << sizing;
    }
    // The first 1 is the untimed warm-up item, the second the start of the doubling. Sizing ends
    // at a quarter of the 0.5 ms round, much longer than the few thousand additions made up to
    // here.
    EXPECT_THAT(std::vector<std::uint64_t>(items[0].begin(), items[0].begin() + 4), ElementsAre(1u, 1u, 2u, 4u));
    // Round by round this reads A B, then B A, then A B.
    EXPECT_EQ(calls.substr(calls.size() - 12), "aAbBbBaAaAbB");
    // One call for each loop in each of the 3 rounds, and none from the sizing.
    EXPECT_EQ(rounds, 6);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].size(), 3u);
    EXPECT_EQ(times[1].size(), 3u);
    // Every round of a loop has the size its sizing chose.
    for (const auto& counts : items) {
        ASSERT_GE(counts.size(), 4u);
        // The last three counts are the measured rounds; those before them come from the sizing.
        EXPECT_THAT(std::vector<std::uint64_t>(counts.end() - 3, counts.end()),
                    ElementsAre(counts.back(), counts.back(), counts.back()));
        EXPECT_GE(counts.back(), 1u);
    }
}

// Each round is prepared, run and finished in that order, only the run on
// the clock; and where the system counts them, the context switches of
// each round come beside its CPU, per item.
TEST(Harness, FinishesEachRoundOffTheClockAndCountsItsContextSwitches) {
    bench::Settings settings;
    settings.rounds = 3;
    settings.roundSeconds = 0.002;
    settings.stepsPerRound = 0;
    const bench::Harness harness(settings);
    // A round of 2 ms holds at most 2 sleeps of 1 ms, so a finish on the
    // clock adds at least half its spin to each item. Where the CPU clock
    // moves in scheduler ticks (10 or 15.6 ms under Wine), an honest round
    // reads as up to a whole tick: the spin and the bound grow with the
    // clock's step, the spin's half staying at twice the bound.
    const double step = harness.clockStep();
    // With a step of 15.6 ms the bound is 33.2 ms and the finish spins for 132.8 ms. Shared by two
    // items, that spin would still add 66.4 ms to each, twice the bound.
    const double bound = 0.002 + 2 * step;
    const double finishSeconds = 4 * bound;
    std::string calls;
    // Spins instead of sleeping because the rounds are timed in CPU seconds: a sleeping finish
    // would hardly show even if it were on the clock.
    const auto spin = [](double seconds) {
        const double until = bench::wallSeconds() + seconds;
        while (bench::wallSeconds() < until) {
        }
    };
    const bench::Loop sleeper{[&](std::uint64_t n) {
                                  calls += 'r';
                                  for (std::uint64_t i = 0; i < n; ++i) {
                                      // Takes wall time, by which the items are sized, but hardly
                                      // any CPU time, so a large figure per item can only come
                                      // from something else on the clock.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  }
                              },
                              [&](std::uint64_t) { calls += 'p'; },
                              [&] {
                                  calls += 'f';
                                  spin(finishSeconds);
                              }};
    const bench::Rounds rounds = harness.measure({sleeper});
    EXPECT_EQ(calls.substr(calls.size() - 9), "prfprfprf");
    EXPECT_EQ(calls.find_first_not_of("prf"), std::string::npos);
    // Walks the whole trace, so the sizing runs are held to the same order of prepare, run and
    // finish as the rounds.
    for (std::size_t i = 0; i + 2 < calls.size(); i += 3) {
        EXPECT_EQ(calls.substr(i, 3), "prf") << calls;
    }
    ASSERT_EQ(rounds.cpu.size(), 1u);
    ASSERT_EQ(rounds.cpu[0].size(), 3u);
    // A sleep is a small fraction of a millisecond of CPU, and a round reads
    // at most a tick more than it took.
    for (const double perItem : rounds.cpu[0]) {
        EXPECT_LT(perItem, bound) << "the clock's step: " << step << " s";
    }
    // Where nothing is counted, the list has to be empty altogether, and the checks below have
    // nothing to look at.
    if (bench::processContextSwitches() < 0) {
        EXPECT_TRUE(rounds.switches.empty());
        return;
    }
    ASSERT_EQ(rounds.switches.size(), 1u);
    ASSERT_EQ(rounds.switches[0].size(), 3u);
    // Every sleep gives the processor up at least once.
    for (const double perItem : rounds.switches[0]) {
        // The count is already divided by the round's items, so the limit is 1 whether the round
        // held one sleep or two.
        EXPECT_GE(perItem, 1.0);
    }
}

// The fields after known are compared only when the command line is accepted, so the refused cases
// fill them with placeholders.
struct CommandLineCase : calderix::test::NamedCase {
    std::vector<const char*> arguments;
    bool known;
    int rounds;
    double roundSeconds;
    int stepsPerRound;
    double pacedRoundSeconds;
    const char* summaryPath;
    const char* only;
    bool pin;
};

class ReadCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// The parser looks only at the groups' names, so this is never called and exists to fill the
// pointer.
void noRows(const bench::Context&) {}

TEST_P(ReadCommandLine, TakesWhatItKnowsAndRefusesTheRest) {
    const CommandLineCase& c = GetParam();
    // Parsing starts at index 1, so the list needs a program name in front.
    std::vector<const char*> argv{"program"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    bench::CommandLine line;
    // Accepted cases without --only expect an empty name, which shows that the parser resets what
    // it is given.
    line.only = "left over";
    ASSERT_EQ(bench::readCommandLine(static_cast<int>(argv.size()), argv.data(), {{"map", noRows}, {"log", noRows}},
                                     line),
              c.known);
    if (c.known) {
        EXPECT_EQ(line.settings.rounds, c.rounds);
        EXPECT_DOUBLE_EQ(line.settings.roundSeconds, c.roundSeconds);
        EXPECT_EQ(line.settings.stepsPerRound, c.stepsPerRound);
        EXPECT_DOUBLE_EQ(line.settings.pacedRoundSeconds, c.pacedRoundSeconds);
        EXPECT_EQ(line.summaryPath, c.summaryPath);
        EXPECT_EQ(line.only, c.only);
        EXPECT_EQ(line.pin, c.pin);
    }
}

// The cases that start with --smoke show that a later option replaces its own setting only:
// "--smoke --rounds 3" keeps the rounds of 1 ms and 0 steps. Milliseconds become seconds, so
// "--round-ms 0.5" is 0.0005. In the refused cases a value is missing, is not a positive number,
// or names no group in the list, or the option itself is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCommandLine,
    ::testing::Values(
        CommandLineCase{{"nothing"}, {}, true, 21, 0.06, 50, 1.0, "", "", true},
        CommandLineCase{{"smoke"}, {"--smoke"}, true, 2, 0.001, 0, 0.001, "", "", true},
        CommandLineCase{{"smoke_then_rounds"}, {"--smoke", "--rounds", "3"}, true, 3, 0.001, 0, 0.001, "", "", true},
        CommandLineCase{{"paced_round_ms"}, {"--paced-round-ms", "3000"}, true, 21, 0.06, 50, 3.0, "", "", true},
        CommandLineCase{{"smoke_then_paced_round_ms"}, {"--smoke", "--paced-round-ms", "5"}, true, 2, 0.001, 0, 0.005, "", "", true},
        CommandLineCase{{"round_ms"}, {"--round-ms", "0.5"}, true, 21, 0.0005, 50, 1.0, "", "", true},
        CommandLineCase{{"all_of_them"},
                        {"--summary", "f.tsv", "--only", "log", "--unpinned", "--rounds", "31", "--round-ms", "100"},
                        true, 31, 0.1, 50, 1.0, "f.tsv", "log", false},
        CommandLineCase{{"rounds_missing"}, {"--rounds"}, false, 0, 0, 0, 0, "", "", true},
        CommandLineCase{{"rounds_zero"}, {"--rounds", "0"}, false, 0, 0, 0, 0, "", "", true},
        CommandLineCase{{"rounds_not_a_number"}, {"--rounds", "x"}, false, 0, 0, 0, 0, "", "", true},
        CommandLineCase{{"rounds_and_more"}, {"--rounds", "3x"}, false, 0, 0, 0, 0, "", "", true},
        CommandLineCase{{"round_ms_missing"}, {"--rounds", "3", "--round-ms"}, false, 0, 0, 0, 0, "", "", true},
        CommandLineCase{{"summary_missing"}, {"--summary"}, false, 0, 0, 0, 0, "", "", true},
        CommandLineCase{{"paced_round_ms_missing"}, {"--paced-round-ms"}, false, 0, 0, 0, 0, "", "", true},
        CommandLineCase{{"only_missing"}, {"--only"}, false, 0, 0, 0, 0, "", "", true},
        CommandLineCase{{"only_unknown"}, {"--only", "camera"}, false, 0, 0, 0, 0, "", "", true},
        CommandLineCase{{"unknown"}, {"--unpinned", "--fast"}, false, 0, 0, 0, 0, "", "", true}),
    calderix::test::CaseName());

}  // namespace
