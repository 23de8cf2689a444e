/*
 * Times loops against each other and turns the readings into figures. runGroups drives a whole
 * program: it parses the options, redirects standard output, sets up a Placement and then a
 * Harness, and passes both to the chosen groups through one Context. The Harness sizes each loop
 * by the wall clock, then runs the rounds in alternating order and stores CPU seconds per item.
 * Those lists are reduced by spreadOf or ratios, and the results are written by figure or
 * Context::record.
 */
#include "bench_harness.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>


namespace bench {
namespace {

// The smallest step the CPU clock is seen to take while this thread spins
// on it: a fraction of a microsecond on Linux, a scheduler tick (10 or
// 15.6 ms) on Windows and under Wine.
double measureClockStep() {
    // The wait is bounded because a CPU clock that does not move would otherwise hold the loop for
    // ever. Of up to five changes the smallest is kept, since two readings can lie more than one
    // step apart.
    const double until = wallSeconds() + 0.5;
    double last = processCpuSeconds();
    double step = 0;
    int changes = 0;
    while (changes < 5 && wallSeconds() < until) {
        const double now = processCpuSeconds();
        if (now != last) {
            if (step == 0 || now - last < step) {
                step = now - last;
            }
            last = now;
            ++changes;
        }
    }
    // With no change seen, the whole wait counts as the step. At 50 steps a round that makes
    // rounds of 25 s, long rather than of zero length.
    return step > 0 ? step : 0.5;
}

// Linear interpolation between the order statistics around quantile q.
double quantile(const std::vector<double>& sorted, double q) {
    // Needs ascending values and at least one of them, as size() - 1 would wrap on an empty
    // vector. For 1 to 7 and q = 0.25, at is 1.5, so the result lies halfway between the second
    // and third values: 2.5.
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(at));
    // At q = 1, or with a single value, below is already the last index; the clamp keeps above
    // inside the vector, and the fraction is then 0.
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double fraction = at - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

}  // namespace

double processCpuSeconds() {
#if defined(_WIN32)
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
        return 0;
    }
    // A FILETIME is a count of 100 ns units split into two 32-bit halves. The high half is widened
    // before the shift, which would otherwise push its bits out.
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
#else
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
#endif
}

double processContextSwitches() {
#if defined(_WIN32)
    // A negative result is what makes Harness::measure leave its switches empty.
    return -1;
#else
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return -1;
    }
    return static_cast<double>(usage.ru_nvcsw) + static_cast<double>(usage.ru_nivcsw);
#endif
}

double wallSeconds() {
    // The steady clock does not jump when the system time is set. Its starting point is arbitrary,
    // so only differences between two readings mean something.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

bool pinThisThread(int processor) {
    if (processor < 0) {
        return false;
    }
#if defined(_WIN32)
    // Processors from 64 up are refused before the shift, as the mask has no bit for them.
    return processor < 64 && SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << processor) != 0;
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(processor), &set);
    // Process id 0 stands for the calling thread here, not for the whole process.
    return sched_setaffinity(0, sizeof set, &set) == 0;
#else
    return false;
#endif
}

#if defined(_WIN32)
std::vector<DWORD> threadsOfThisProcess() {
    std::vector<DWORD> threads;
    // A thread snapshot covers the threads of the whole system whatever process id is given, hence
    // the test of the owner below.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return threads;
    }
    THREADENTRY32 entry{};
    // Thread32First fails unless the size has been filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
            threads.push_back(entry.th32ThreadID);
        }
    }
    CloseHandle(snapshot);
    return threads;
}
#endif

}  // namespace

Placement::Placement(bool pin) {
    if (!pin) {
        return;
    }
#if defined(_WIN32)
    const int here = static_cast<int>(GetCurrentProcessorNumber());
    DWORD_PTR allowed = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system)) {
        return;
    }
    const auto may = [allowed](int processor) { return processor < 64 && ((allowed >> processor) & 1) != 0; };
    const int count = 64;
#elif defined(__linux__)
    const int here = sched_getcpu();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Read before this thread is pinned: afterwards its mask would hold one processor only, and
    // the search for a reader's would find nothing.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    const auto may = [&allowed](int processor) { return CPU_ISSET(static_cast<std::size_t>(processor), &allowed) != 0; };
    const int count = CPU_SETSIZE;
#else
    const int here = -1;
    const auto may = [](int) { return false; };
    const int count = 0;
#endif
    // On this way out both numbers stay at -1. pinned() is then false, and toReader and
    // toConnections do nothing, because pinThisThread refuses a negative processor.
    if (here < 0 || !pinThisThread(here)) {
        return;
    }
    connections_ = here;
    // The fallback when the process may use one processor only: the reader then shares it.
    reader_ = here;
    // Searches upwards from the next processor and wraps round. With here = 6, count = 64 and only
    // 0 and 6 allowed, step 58 gives 64 % 64 = 0. Stopping short of count keeps here itself out of
    // the search.
    for (int step = 1; step < count; ++step) {
        if (may((here + step) % count)) {
            reader_ = (here + step) % count;
            break;
        }
    }
}

void Placement::startThreads(const std::function<void()>& start) const {
#if defined(_WIN32)
    // A new thread gets the process's processors, not its creator's.
    const std::vector<DWORD> before = pinned() ? threadsOfThisProcess() : std::vector<DWORD>();
    start();
    if (!pinned()) {
        return;
    }
    // What start() created is found by comparing the thread lists before and after it, so its
    // threads have to exist by the time it returns.
    for (const DWORD id : threadsOfThisProcess()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) {
            // Opening fails for a thread that has ended since the list was taken, and it is passed
            // over. Setting an affinity needs both of these access rights.
            if (const HANDLE thread = OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, id)) {
                SetThreadAffinityMask(thread, DWORD_PTR{1} << connections_);
                CloseHandle(thread);
            }
        }
    }
#else
    // A new thread starts with its creator's processors.
    start();
#endif
}

void Placement::toReader() const {
    pinThisThread(reader_);
}

void Placement::toConnections() const {
    pinThisThread(connections_);
}

void keep(const void* p) {
    // Nothing reads the pointer back or synchronises through it, so relaxed order is enough and
    // adds the least to a timed loop.
    static std::atomic<const void*> kept{nullptr};
    kept.store(p, std::memory_order_relaxed);
}

// Takes a copy, so sorting leaves the caller's list in round order, which ratios relies on to pair
// rounds by index. The early return also keeps an empty list away from quantile.
Spread spreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    spread.median = quantile(values, 0.5);
    spread.lowQuartile = quantile(values, 0.25);
    spread.highQuartile = quantile(values, 0.75);
    spread.min = values.front();
    spread.max = values.back();
    return spread;
}

std::vector<double> ratios(const std::vector<double>& numerators, const std::vector<double>& denominators) {
    std::vector<double> result;
    // Stops at the end of the shorter list. A round that read as zero on either side drops out as
    // a pair, so the later pairs stay matched, but positions in the result no longer equal round
    // numbers.
    for (std::size_t i = 0; i < numerators.size() && i < denominators.size(); ++i) {
        if (numerators[i] > 0 && denominators[i] > 0) {
            result.push_back(numerators[i] / denominators[i]);
        }
    }
    return result;
}

Harness::Harness(const Settings& settings)
    : rounds_(std::max(settings.rounds, 1)), roundSeconds_(settings.roundSeconds),
      pacedRoundSeconds_(settings.pacedRoundSeconds), clockStep_(measureClockStep()),
      beforeRound_(settings.beforeRound) {
    // With a step of 15.6 ms and 50 steps, a round of 60 ms grows to 780 ms, so that one tick more
    // or less is about 2% of it. The paced length is left as given.
    roundSeconds_ = std::max(roundSeconds_, clockStep_ * settings.stepsPerRound);
}

std::uint64_t Harness::itemsPerRound(const Loop& loop) const {
    // One item first, off the count: what happens once (a library's first
    // thread, a first allocation of a size) would make one item look like
    // a whole round.
    if (loop.prepare) {
        loop.prepare(1);
    }
    loop.run(1);
    if (loop.finish) {
        loop.finish();
    }
    // Then doubling by the wall clock, which is fine-grained everywhere;
    // the rounds themselves are timed by the CPU clock.
    for (std::uint64_t n = 1;; n *= 2) {
        if (loop.prepare) {
            loop.prepare(n);
        }
        // Only run lies between the two readings; prepare and finish would otherwise make an item
        // look slower and the rounds come out too short.
        const double start = wallSeconds();
        loop.run(n);
        const double elapsed = wallSeconds() - start;
        if (loop.finish) {
            loop.finish();
        }
        // A quarter of a round is long enough to scale up from. The cap on n ends the doubling for
        // a loop whose work takes next to no time.
        if (elapsed >= roundSeconds_ / 4 || n >= (std::uint64_t{1} << 40)) {
            const double perItem = elapsed / static_cast<double>(n);
            // If 64 items took 16 ms, an item takes 0.25 ms and a round of 60 ms gets 240 items.
            // An item longer than two rounds would round to 0, hence the minimum of 1.
            return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(roundSeconds_ / perItem)));
        }
    }
}

Harness Harness::paced() const {
    // Copying keeps the clock step already measured, where a new Harness would spin on the clock
    // again. The original's round length is unchanged.
    Harness paced = *this;
    paced.roundSeconds_ = pacedRoundSeconds_;
    return paced;
}

std::vector<std::vector<double>> Harness::alternate(const std::vector<Loop>& loops) const {
    return measure(loops).cpu;
}

Rounds Harness::measure(const std::vector<Loop>& loops) const {
    // All loops are sized before the first round, so no sizing run falls between rounds that are
    // compared, and each loop keeps its item count throughout.
    std::vector<std::uint64_t> items;
    for (const Loop& loop : loops) {
        items.push_back(itemsPerRound(loop));
    }
    // Asked once for all rounds. If the system has no count, switches stays empty, without even an
    // entry per loop, so callers have to check before indexing it.
    const bool counted = processContextSwitches() >= 0;
    Rounds rounds;
    std::vector<std::vector<double>>& perItem = rounds.cpu;
    perItem.resize(loops.size());
    if (counted) {
        rounds.switches.resize(loops.size());
    }
    for (int round = 0; round < rounds_; ++round) {
        for (std::size_t k = 0; k < loops.size(); ++k) {
            // With three loops, round 0 runs 0, 1, 2 and round 1 runs 2, 1, 0. Results are filed
            // under the loop's own index i, not its turn k, so entry r of every list belongs to
            // round r.
            const std::size_t i = round % 2 == 0 ? k : loops.size() - 1 - k;
            // Called for the measured rounds only, not while itemsPerRound sizes the loops.
            if (beforeRound_) {
                beforeRound_();
            }
            if (loops[i].prepare) {
                loops[i].prepare(items[i]);
            }
            // The switch count is read outside the two CPU readings, so that the cost of asking
            // for it is not charged to the loop.
            const double switches = counted ? processContextSwitches() : 0;
            const double start = processCpuSeconds();
            loops[i].run(items[i]);
            perItem[i].push_back((processCpuSeconds() - start) / static_cast<double>(items[i]));
            if (counted) {
                rounds.switches[i].push_back((processContextSwitches() - switches) / static_cast<double>(items[i]));
            }
            if (loops[i].finish) {
                loops[i].finish();
            }
        }
    }
    return rounds;
}

std::string figure(const Spread& spread, double scale, int decimals) {
    char text[96];
    // A median of 0.000012 s with quartiles 0.000011 and 0.000014, scale 1e6 and one decimal gives
    // "12.0 (11.0-14.0)". Text beyond the buffer would be cut off, not overrun it.
    std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", decimals, spread.median * scale, decimals,
                  spread.lowQuartile * scale, decimals, spread.highQuartile * scale);
    return text;
}

void Context::record(const std::string& key, const Spread& spread, double scale) const {
    // Without a summary file this does nothing, so groups can record without asking whether one
    // was requested.
    if (summary_ != nullptr) {
        std::fprintf(summary_, "%s\t%.6g\t%.6g\t%.6g\t%.6g\t%.6g\n", key.c_str(), spread.median * scale,
                     spread.lowQuartile * scale, spread.highQuartile * scale, spread.min * scale,
                     spread.max * scale);
    }
}

void Context::record(const std::string& key, double value) const {
    Spread spread;
    // All five columns get the same value, so that a count has the same line layout as a spread.
    spread.median = spread.lowQuartile = spread.highQuartile = spread.min = spread.max = value;
    record(key, spread, 1);
}

void Context::fail(const std::string& what) const {
    // Empty means no failure, to this test and to runGroups, so the text passed in must not be
    // empty. failure_ is mutable because the groups hold a const Context.
    if (failure_.empty()) {
        failure_ = what;
    }
}

namespace {

#if defined(_WIN32)
// Wine's version, or null on Windows itself.
const char* wineVersion() {
    using Version = const char* (*)();
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports this function and Windows's own does not, so a lookup that finds
    // nothing means Windows.
    const auto version = ntdll == nullptr ? nullptr
                                          : reinterpret_cast<Version>(reinterpret_cast<void (*)()>(
                                                GetProcAddress(ntdll, "wine_get_version")));
    return version != nullptr ? version() : nullptr;
}

bool underWine() {
    return wineVersion() != nullptr;
}
#endif

std::string toolchain() {
    // The order of the tests matters: clang-cl defines _MSC_VER too, and clang and MinGW's GCC
    // define __GNUC__ too, so the general cases come after the special ones.
    std::string name;
#if defined(_MSC_VER) && defined(__clang__)
    name = "MSVC ABI, clang-cl " __clang_version__;
#elif defined(_MSC_VER)
    name = "MSVC " + std::to_string(_MSC_VER);
#elif defined(__MINGW32__)
    name = "MinGW-w64, GCC " __VERSION__;
#elif defined(__clang__)
    name = "clang " __clang_version__;
#elif defined(__GNUC__)
    name = "GCC " __VERSION__;
#endif
#if defined(_WIN32)
    name += underWine() ? std::string(", under Wine ") + wineVersion() : std::string(", Windows");
#endif
    return name;
}

bool number(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    // The whole text has to be a number above zero: "x" consumes nothing, "3x" stops early and "0"
    // is not positive. value is overwritten even when the answer is false.
    return end != text && *end == '\0' && value > 0;
}

}  // namespace

bool readCommandLine(int argc, const char* const* argv, const std::vector<Group>& groups, CommandLine& line) {
    // Starts from the defaults, so nothing from an earlier use of line survives. Options then
    // apply from left to right: "--smoke --rounds 3" runs 3 rounds, "--rounds 3 --smoke" runs 2.
    line = CommandLine();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value fails its own test and falls through to the final
        // refusal.
        const bool more = i + 1 < argc;
        double value = 0;
        if (arg == "--smoke") {
            line.settings.rounds = 2;
            line.settings.roundSeconds = 0.001;
            line.settings.pacedRoundSeconds = 0.001;
            line.settings.stepsPerRound = 0;
        } else if (arg == "--rounds" && more && number(argv[i + 1], value)) {
            // The fraction is cut off: 2.9 gives 2. 0.5 gives 0, which the Harness constructor
            // raises to 1.
            line.settings.rounds = static_cast<int>(value);
            ++i;
        } else if (arg == "--round-ms" && more && number(argv[i + 1], value)) {
            line.settings.roundSeconds = value / 1000;
            ++i;
        } else if (arg == "--paced-round-ms" && more && number(argv[i + 1], value)) {
            line.settings.pacedRoundSeconds = value / 1000;
            ++i;
        } else if (arg == "--summary" && more) {
            line.summaryPath = argv[++i];
        } else if (arg == "--only" && more &&
                   std::any_of(groups.begin(), groups.end(), [&](const Group& g) { return argv[i + 1] == std::string(g.name); })) {
            line.only = argv[++i];
        } else if (arg == "--unpinned") {
            line.pin = false;
        } else {
            return false;
        }
    }
    return true;
}

// Returns 2 for a command line it cannot read, 1 if a file cannot be opened or a group reported a
// failure, and 0 otherwise.
int runGroups(int argc, char** argv, const char* program, const std::vector<Group>& groups) {
    CommandLine line;
    if (!readCommandLine(argc, argv, groups, line)) {
        std::string names;
        for (const Group& group : groups) {
            names += (names.empty() ? "" : "|") + std::string(group.name);
        }
        std::fprintf(stderr,
                     "usage: %s [--rounds N] [--round-ms MS] [--paced-round-ms MS] [--summary FILE] [--only %s] "
                     "[--unpinned] [--smoke]\n",
                     program, names.c_str());
        return 2;
    }
    // A reference, not a copy: beforeRound may still be set below, and the Harness is built from
    // these same settings.
    Settings& settings = line.settings;
    const char* const summaryPath = line.summaryPath.empty() ? nullptr : line.summaryPath.c_str();
    const std::string& only = line.only;
    const bool pin = line.pin;
    std::FILE* summary = nullptr;
    if (summaryPath != nullptr && (summary = std::fopen(summaryPath, "w")) == nullptr) {
        std::perror(summaryPath);
        return 1;
    }
    // Where the library's log goes: the null device; under Wine, where a
    // line written there costs milliseconds, a file emptied before every
    // round, and deleted at the end.
#if defined(_WIN32)
    std::string logPath = "NUL";
    std::string logName = "the null device";
    char folder[MAX_PATH + 1];
    char file[MAX_PATH + 1];
    // Given 0 as its number, GetTempFileNameA also creates the file, which is why it has to be
    // deleted at the end.
    if (underWine() && GetTempPathA(sizeof folder, folder) != 0 && GetTempFileNameA(folder, "cbx", 0, file) != 0) {
        logPath = file;
        logName = "a file (Wine's null device costs milliseconds a line)";
        settings.beforeRound = [logPath] { static_cast<void>(std::freopen(logPath.c_str(), "w", stdout)); };
    }
#else
    const std::string logPath = "/dev/null";
    const std::string logName = "the null device";
#endif
    if (std::freopen(logPath.c_str(), "w", stdout) == nullptr) {
        std::perror(logPath.c_str());
        return 1;
    }

    // Pinning comes first, so that the Harness measures the clock's step on the processor the
    // loops will use. The settings must be complete by now, as the Harness copies what it needs
    // from them.
    const Placement placement(pin);
    const Harness harness(settings);
    const std::string where = placement.pinned() ? "connections on processor " + std::to_string(placement.connections()) +
                                                       ", a stream's reader on " + std::to_string(placement.reader())
                                                 : "threads where the system puts them";
    std::fprintf(stderr, "%s: %s; %s; the library's log to %s\n", program, toolchain().c_str(), where.c_str(),
                 logName.c_str());
    std::fprintf(stderr,
                 "%d rounds of each loop, the loops of a row in turn, %.0f ms a round, by the process's CPU clock "
                 "(its step: %.3g us)\nfigures: median over the rounds (interquartile range); ratios: the median "
                 "of the per-round ratios\n",
                 harness.rounds(), harness.roundSeconds() * 1000, harness.clockStep() * 1e6);
    if (summary != nullptr) {
        // These heading lines hold a key and one value, unlike the lines from Context::record with
        // their five.
        std::fprintf(summary, "toolchain\t%s\nrounds\t%d\nround ms\t%.0f\n", toolchain().c_str(), harness.rounds(),
                     harness.roundSeconds() * 1000);
    }
    const Context context(harness, placement, summary);
    // A failure in one group does not stop the next; it is reported after the last one, when the
    // summary is already closed with the figures recorded so far.
    for (const Group& group : groups) {
        if (only.empty() || only == group.name) {
            std::fprintf(stderr, "\n");
            group.rows(context);
        }
    }
    if (summary != nullptr) {
        std::fclose(summary);
    }
#if defined(_WIN32)
    if (logPath != "NUL") {
        // Reopening standard output elsewhere closes the log file first; Windows would refuse to
        // delete it while it is open.
        std::freopen("NUL", "w", stdout);
        DeleteFileA(logPath.c_str());
    }
#endif
    if (!context.failure().empty()) {
        std::fprintf(stderr, "FAILED: %s\n", context.failure().c_str());
        return 1;
    }
    return 0;
}

}  // namespace bench
