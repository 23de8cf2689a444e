// The benchmarks' own harness, plain C++17 so that every toolchain of the
// build runs the same figures: rounds of two or more loops in turn in one
// process, each round timed by the process's CPU clock, and each figure the
// median over the rounds with its spread. A ratio is the median of the
// per-round ratios, so that what slows the machine for a while slows both
// sides of it alike.
#ifndef CALDERIX_BENCH_BENCH_HARNESS_H
#define CALDERIX_BENCH_BENCH_HARNESS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// CPU time of the whole process, every thread, in seconds.
double processCpuSeconds();
double wallSeconds();
// Context switches of the whole process so far, every thread's (those that
// ended too), voluntary and involuntary; -1 where the system does not count
// them for a program (Windows, Wine).
double processContextSwitches();

// Where the program's threads run: every connection on one processor, a
// stream's reader on another. The processors of a shared or virtual
// machine differ in speed, each from one moment to the next, so two loops
// compare only on the same one; and a reader that shared the connection's
// processor would often not be waiting when its frame came.
class Placement {
public:
    // Pins this thread to the processor it runs on, for the connections,
    // and picks the next one the process may use for a reader. Does
    // nothing when `pin` is false or the system refuses.
    explicit Placement(bool pin);

    bool pinned() const { return connections_ >= 0; }
    int connections() const { return connections_; }
    int reader() const { return reader_; }

    // Runs `start`, which starts threads (a stream's), and keeps them on
    // the connections' processor.
    void startThreads(const std::function<void()>& start) const;
    // Moves this thread to the reader's processor, and back.
    void toReader() const;
    void toConnections() const;

private:
    int connections_ = -1;
    int reader_ = -1;
};

// Hands a pointer to a function the compiler cannot see into, so that what
// it points to counts as used.
void keep(const void* p);

// A loop to time: run(n) does n items of work (frames, maps, lines);
// prepare(n), when set, readies one round of n items off the clock, and
// finish(), when set, ends it off the clock (a stream's start and close, so
// that a round times its frames only).
struct Loop {
    using Items = std::function<void(std::uint64_t items)>;
    Loop(Items work, Items ready = {}, std::function<void()> end = {})
        : run(std::move(work)), prepare(std::move(ready)), finish(std::move(end)) {}

    std::function<void(std::uint64_t items)> run;
    std::function<void(std::uint64_t items)> prepare;
    std::function<void()> finish;
};

// A figure over the rounds: the median, the quartiles around it, the
// extremes. A figure of no rounds is all zero.
struct Spread {
    double median = 0;
    double lowQuartile = 0;
    double highQuartile = 0;
    double min = 0;
    double max = 0;
};
Spread spreadOf(std::vector<double> values);

// Per-round ratios numerators[i] / denominators[i] (rounds the clock did
// not see, of no time, are left out).
std::vector<double> ratios(const std::vector<double>& numerators, const std::vector<double>& denominators);

struct Settings {
    int rounds = 21;
    double roundSeconds = 0.06;
    // Rounds longer than roundSeconds when the CPU clock moves in steps
    // (Windows counts CPU time in scheduler ticks): at least this many
    // steps a round. 0 keeps roundSeconds whatever the clock.
    int stepsPerRound = 50;
    // A round of frames that a camera paces (25 a second): wall seconds,
    // which the CPU clock's steps do not lengthen.
    double pacedRoundSeconds = 1.0;
    // Called before each round, off the clock, when set.
    std::function<void()> beforeRound;
};

// What the rounds of each loop measured, per item: CPU seconds, and the
// process's context switches (empty where they are not counted).
struct Rounds {
    std::vector<std::vector<double>> cpu;
    std::vector<std::vector<double>> switches;
};

class Harness {
public:
    explicit Harness(const Settings& settings);

    int rounds() const { return rounds_; }
    double roundSeconds() const { return roundSeconds_; }
    // The CPU clock's smallest step seen at start.
    double clockStep() const { return clockStep_; }

    // Sizes a round of each loop to roundSeconds, then runs the rounds of
    // the loops in turn (the order reversed every other round, so that a
    // drift favours neither). For each loop, the CPU seconds per item of
    // each of its rounds.
    std::vector<std::vector<double>> alternate(const std::vector<Loop>& loops) const;
    // The same rounds, with the context switches of each beside its CPU.
    Rounds measure(const std::vector<Loop>& loops) const;

    // The same harness with rounds of pacedRoundSeconds, for loops whose
    // items a camera paces.
    Harness paced() const;

private:
    std::uint64_t itemsPerRound(const Loop& loop) const;

    int rounds_;
    double roundSeconds_;
    double pacedRoundSeconds_;
    double clockStep_;
    std::function<void()> beforeRound_;
};

// "median (low quartile-high quartile)", each figure scaled.
std::string figure(const Spread& spread, double scale, int decimals);

// What one group of rows is given: how to time and place its loops, where
// its figures go, and how to say that something went wrong.
class Context {
public:
    Context(const Harness& timing, const Placement& threads, std::FILE* summary) noexcept
        : harness(timing), placement(threads), summary_(summary) {}

    const Harness& harness;
    const Placement& placement;

    // A figure for scripts/bench_table.py: key, median, quartiles and
    // extremes, tab-separated, scaled.
    void record(const std::string& key, const Spread& spread, double scale) const;
    // A figure that is a count, not a spread over rounds.
    void record(const std::string& key, double value) const;
    // The first failure is kept; the program then ends with it, and 1.
    void fail(const std::string& what) const;
    const std::string& failure() const { return failure_; }

private:
    std::FILE* summary_;
    mutable std::string failure_;
};

struct Group {
    const char* name;
    void (*rows)(const Context& context);
};

// What a benchmark program's command line asks for (runGroups says what
// it may hold).
struct CommandLine {
    Settings settings;
    std::string summaryPath;  // empty: no figures file
    std::string only;         // one group's name, or empty for all
    bool pin = true;
};
// False for a command line that runGroups does not know.
bool readCommandLine(int argc, const char* const* argv, const std::vector<Group>& groups, CommandLine& line);

// A benchmark program's main: reads the command line
//
//   PROGRAM [--rounds N] [--round-ms MS] [--paced-round-ms MS] [--summary FILE] [--only GROUP]
//           [--unpinned] [--smoke]
//
// sends standard output, where the library logs, to the null device, prints
// the table's heading on standard error and runs the groups (or the one
// named). --smoke runs every loop for a few short rounds: it shows that the
// program runs and prints its table, and its figures mean nothing.
int runGroups(int argc, char** argv, const char* program, const std::vector<Group>& groups);

}  // namespace bench

#endif
