// Fault plans: their text form, their checks, their times.
#include "fault_plan.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace calderix {
namespace sim {
namespace {

// Turns text such as "stall@4+2.5,seed=7" into a FaultPlan and back, and works out when a timed
// fault falls due. parseFaultPlan splits the text at commas and gives the fault entries to
// parseFault, which ends in checkFault; bad text leaves as std::invalid_argument. A Fault holds
// seconds as doubles, and nanosOf turns them into whole nanoseconds, with kForever for infinity. A
// Schedule starts from one fault, the seed and an entry number, and advance moves it on. It checks
// nothing itself, so a fault must have passed checkFault before it gets there.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct KindName {
    FaultKind kind;
    const char* name;
};

// Read in both directions: nameOf prints from it and parseFault looks kinds up in it. The list of
// kinds in parseFault's error text is written by hand and has to be kept in step.
const KindName kKinds[] = {
    {FaultKind::Drop, "drop"},   {FaultKind::Abort, "abort"}, {FaultKind::Stall, "stall"},
    {FaultKind::Refuse, "refuse"}, {FaultKind::Late, "late"},   {FaultKind::Login, "login"},
};

const char* nameOf(FaultKind kind) {
    for (const KindName& k : kKinds) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "fault";
}

// Kinds for which a duration is required; for the others parseFault and checkFault refuse one.
bool lasts(FaultKind kind) {
    return kind == FaultKind::Stall || kind == FaultKind::Refuse || kind == FaultKind::Late;
}

// The inverse of the switch on markChar in parseFault, so a new mark has to go into both, and into
// the set of characters parseFault searches for.
char markOf(FaultTiming timing) {
    switch (timing) {
    case FaultTiming::Every:
        return '/';
    case FaultTiming::Random:
        return '~';
    case FaultTiming::Frames:
        return '#';
    case FaultTiming::Once:
        break;
    }
    return '@';
}

// Nanoseconds as seconds: "4", "0.5", "0.000000001", "inf".
std::string secondsText(Nanos n) {
    if (n == kForever) {
        return "inf";
    }
    std::string text = n < 0 ? "-" : "";
    // Negating after the cast to unsigned keeps the most negative value defined, where -n would
    // overflow.
    const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    text += std::to_string(magnitude / 1000000000u);
    std::string fraction = std::to_string(magnitude % 1000000000u);
    // The remainder loses its leading zeros in to_string, so they are put back before the trailing
    // ones are cut: 50000000 becomes "050000000", then "05", and the result for 0 whole seconds is
    // "0.05".
    fraction.insert(0, 9 - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (!fraction.empty()) {
        text += "." + fraction;
    }
    return text;
}

// Does not return, which is why callers may dereference an optional right after the test that
// calls this.
[[noreturn]] void refuse(const std::string& entry, const std::string& what) {
    throw std::invalid_argument("\"" + entry + "\": " + what);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits, at most nine of them before a point and nine after: the
// nanoseconds they give, exactly, without the locale's say in the point.
std::optional<Nanos> parseSeconds(const std::string& text) {
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // Both "5." and ".5" are refused. Nine whole digits keep the result below 10^18 nanoseconds,
    // which fits a signed 64-bit integer.
    if (whole.empty() || whole.size() > 9 || (point != std::string::npos && fraction.empty()) ||
        fraction.size() > 9) {
        return std::nullopt;
    }
    Nanos n = 0;
    for (const char c : whole) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
        n = n * 10 + (c - '0');
    }
    Nanos part = 0;
    // Runs nine times whatever the length, filling up with zeros: "0.25" gives 250000000.
    for (std::size_t i = 0; i < 9; ++i) {
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (!isDigit(c)) {
            return std::nullopt;
        }
        part = part * 10 + (c - '0');
    }
    return n * 1000000000 + part;
}

// At most nine digits: a count of frames.
std::optional<int> parseCount(const std::string& text) {
    // Nine digits stay below 2^31, so the sum cannot overflow a 32-bit int.
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    int n = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}

std::optional<std::uint64_t> parseSeed(const std::string& text) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With n at 1844674407370955161 a final 5 still
        // passes and gives the largest 64-bit value, while a final 6 lowers the limit to
        // 1844674407370955160 and is refused. A character that is no digit makes a meaningless
        // digit value, but isDigit rejects it first.
        if (!isDigit(c) || n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        n = n * 10 + digit;
    }
    return n;
}

double secondsOf(Nanos n) {
    return n == kForever ? kInfinity : static_cast<double>(n) / 1e9;
}

// Strips spaces and tabs at the ends only; a blank inside an entry stays, so "drop @4" fails as an
// unknown kind.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

Fault parseFault(const std::string& entry) {
    // The first mark ends the kind. In "stall@4+2.5" it is at 5 and the plus at 7, so the time is
    // the one character "4" and the duration "2.5".
    const std::size_t mark = entry.find_first_of("@/~#+=");
    const std::string kindText = entry.substr(0, mark);
    // Well-formed "seed=" entries never get here, because parseFaultPlan takes them first; this
    // catches forms such as "seed@5" or a bare "seed".
    if (kindText == "seed") {
        refuse(entry, "the seed is given as seed=N");
    }
    Fault fault;
    bool known = false;
    for (const KindName& k : kKinds) {
        if (kindText == k.name) {
            fault.kind = k.kind;
            known = true;
        }
    }
    if (!known) {
        refuse(entry, "unknown kind \"" + kindText + "\" (drop, abort, stall, refuse, late or login)");
    }
    const char markChar = mark == std::string::npos ? '\0' : entry[mark];
    switch (markChar) {
    case '@':
        fault.timing = FaultTiming::Once;
        break;
    case '/':
        fault.timing = FaultTiming::Every;
        break;
    case '~':
        fault.timing = FaultTiming::Random;
        break;
    case '#':
        fault.timing = FaultTiming::Frames;
        break;
    // Also reached when the first mark is '+' or '=', or when there is none. As refuse throws, the
    // code below can rely on mark being a real position.
    default:
        refuse(entry, "no time (" + kindText + "@T, " + kindText + "/P, " + kindText + "~P or " + kindText + "#N)");
    }
    const std::size_t plus = entry.find('+', mark + 1);
    const std::string when = entry.substr(mark + 1, plus == std::string::npos ? std::string::npos : plus - mark - 1);
    if (fault.timing == FaultTiming::Frames) {
        const std::optional<int> frames = parseCount(when);
        if (!frames) {
            refuse(entry, "\"" + when + "\" is not a whole number of frames (at most 999999999)");
        }
        fault.frames = *frames;
    } else {
        const std::optional<Nanos> seconds = parseSeconds(when);
        if (!seconds) {
            refuse(entry, "\"" + when + "\" is not a number of seconds (such as 4 or 0.25, below 1000000000)");
        }
        fault.seconds = secondsOf(*seconds);
    }
    if (plus != std::string::npos) {
        const std::string duration = entry.substr(plus + 1);
        if (!lasts(fault.kind)) {
            refuse(entry, std::string("a ") + nameOf(fault.kind) + " has no duration");
        }
        // Infinity is accepted for a duration only; as a time, "inf" fails in parseSeconds.
        if (duration == "inf") {
            fault.duration = kInfinity;
        } else {
            const std::optional<Nanos> seconds = parseSeconds(duration);
            if (!seconds) {
                refuse(entry, "\"" + duration + "\" is not a number of seconds (such as 4 or 0.25, below 1000000000, "
                                                "or inf)");
            }
            fault.duration = secondsOf(*seconds);
        }
    } else if (lasts(fault.kind)) {
        refuse(entry, std::string("a ") + nameOf(fault.kind) + " needs a duration (" + entry + "+D)");
    }
    // Catches what the syntax allows but the rules do not, such as "drop/0" with its zero period
    // or "stall@4+0" with its zero duration.
    checkFault(fault, entry);
    return fault;
}

}  // namespace

Nanos nanosOf(double seconds) {
    // Written as a negation so that NaN gives 0 too, along with zero and negative values.
    if (!(seconds > 0)) {
        return 0;
    }
    // Keeps llround within 64 bits: 9.2e9 seconds are 9.2e18 nanoseconds, just under the signed
    // limit of about 9.22e18. Infinity ends here as well.
    if (seconds >= 9.2e9) {
        return kForever;
    }
    return static_cast<Nanos>(std::llround(seconds * 1e9));
}

// Adds without overflow by comparing first, and stops at kForever. b must not be negative, or the
// subtraction itself could overflow.
Nanos later(Nanos a, Nanos b) {
    return a > kForever - b ? kForever : a + b;
}

// One step of SplitMix64. The caller owns the state, so equal starting states give equal
// sequences.
std::uint64_t nextRandom(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::string describeFault(const Fault& fault) {
    std::string text = std::string(nameOf(fault.kind)) + markOf(fault.timing);
    if (fault.timing == FaultTiming::Frames) {
        text += std::to_string(fault.frames);
    } else {
        // Copes with faults that checkFault would refuse, since they can still be printed. nanosOf
        // turns negatives into 0, so the sign is taken off before the call and put back after.
        text += std::isnan(fault.seconds) ? "nan" : secondsText(fault.seconds < 0 ? -nanosOf(-fault.seconds)
                                                                                  : nanosOf(fault.seconds));
    }
    if (lasts(fault.kind) || fault.duration != 0) {
        text += "+";
        text += std::isnan(fault.duration) ? "nan" : secondsText(fault.duration < 0 ? -nanosOf(-fault.duration)
                                                                                    : nanosOf(fault.duration));
    }
    return text;
}

std::string describeFaultPlan(const FaultPlan& plan) {
    std::string text;
    for (const Fault& fault : plan.faults) {
        text += (text.empty() ? "" : ",") + describeFault(fault);
    }
    // A zero seed is left out, so "drop@4,seed=0" comes back as "drop@4".
    if (plan.seed != 0) {
        text += (text.empty() ? "seed=" : ",seed=") + std::to_string(plan.seed);
    }
    return text;
}

void checkFault(const Fault& fault, const std::string& entry) {
    if (fault.timing == FaultTiming::Frames) {
        if (fault.frames < 0 || fault.frames > 999999999) {
            refuse(entry, "the frames must be from 0 to 999999999");
        }
    } else if (!(fault.seconds >= 0) || nanosOf(fault.seconds) > kLongest) {
        refuse(entry, "the time must be at least 0 and below 1000000000 seconds");
    } else if (fault.timing != FaultTiming::Once && nanosOf(fault.seconds) == 0) {
        refuse(entry, "the period must be above 0");
    }
    if (!lasts(fault.kind)) {
        if (fault.duration != 0) {
            refuse(entry, std::string("a ") + nameOf(fault.kind) + " has no duration");
        }
    } else if (!(fault.duration > 0) || nanosOf(fault.duration) == 0) {
        refuse(entry, "the duration must be above 0");
    } else if (nanosOf(fault.duration) > kLongest && !std::isinf(fault.duration)) {
        refuse(entry, "the duration must be below 1000000000 seconds, or inf");
    }
}

FaultPlan parseFaultPlan(const std::string& text) {
    FaultPlan plan;
    if (trimmed(text).empty()) {
        return plan;
    }
    bool seeded = false;
    std::size_t begin = 0;
    // Counts entries from 1, the seed included, for the message about an empty one. A trailing
    // comma leaves a last empty entry, so "drop@4," fails at entry 2.
    for (std::size_t number = 1;; ++number) {
        const std::size_t comma = text.find(',', begin);
        const std::string entry =
            trimmed(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (entry.empty()) {
            throw std::invalid_argument("entry " + std::to_string(number) + " is empty");
        }
        if (entry.compare(0, 5, "seed=") == 0) {
            const std::optional<std::uint64_t> seed = parseSeed(entry.substr(5));
            if (!seed) {
                refuse(entry, "the seed must be a whole number from 0 to 18446744073709551615");
            }
            if (seeded) {
                refuse(entry, "a second seed");
            }
            seeded = true;
            plan.seed = *seed;
        } else {
            plan.faults.push_back(parseFault(entry));
        }
        if (comma == std::string::npos) {
            return plan;
        }
        begin = comma + 1;
    }
}

// Mixing in the entry number gives Random faults of one plan different sequences from the same
// seed, and entry + 1 keeps entry 0 from using the bare seed. Frames faults have no time, so next_
// stays at kForever.
Schedule::Schedule(const Fault& fault, std::uint64_t seed, std::size_t entry)
    : timing_(fault.timing), step_(nanosOf(fault.seconds)), next_(kForever),
      random_(seed ^ (0xD1B54A32D192ED03ULL * (entry + 1))) {
    switch (timing_) {
    case FaultTiming::Once:
        next_ = step_;
        break;
    case FaultTiming::Every:
        next_ = step_;
        break;
    case FaultTiming::Random:
        // The first random time is a gap counted from 0, drawn by advance, which needs step_ and
        // random_ to be set already.
        next_ = 0;
        advance();
        break;
    case FaultTiming::Frames:
        break;
    }
}

void Schedule::advance() {
    switch (timing_) {
    case FaultTiming::Every:
        next_ = later(next_, step_);
        return;
    case FaultTiming::Random:
        // A gap from 1 ns to twice the mean.
        next_ = later(next_, 1 + static_cast<Nanos>(nextRandom(random_) % static_cast<std::uint64_t>(2 * step_)));
        return;
    case FaultTiming::Once:
    case FaultTiming::Frames:
        break;
    }
    // A Once fault is used up after its single time.
    next_ = kForever;
}

// Matches the host exactly, case included, and gives nullopt for other names. The top-level domain
// "invalid" is reserved, so these names cannot belong to real hosts. The faults skip checkFault,
// so an added row has to keep its rules by hand; the one for "silent.invalid" reads "stall#0+inf"
// in text form.
std::optional<FaultPlan> reservedPlan(const std::string& host) {
    struct Reserved {
        const char* host;
        Fault fault;
    };
    static const Reserved kReserved[] = {
        {"reject.invalid", {FaultKind::Login, FaultTiming::Once, 0, 0, 0}},
        {"refuse.invalid", {FaultKind::Refuse, FaultTiming::Once, 0, 0, kInfinity}},
        {"fail.invalid", {FaultKind::Drop, FaultTiming::Frames, 0, 3, 0}},
        {"abort.invalid", {FaultKind::Abort, FaultTiming::Frames, 0, 3, 0}},
        {"silent.invalid", {FaultKind::Stall, FaultTiming::Frames, 0, 0, kInfinity}},
        {"late.invalid", {FaultKind::Late, FaultTiming::Once, 0, 0, kInfinity}},
    };
    for (const Reserved& r : kReserved) {
        if (host == r.host) {
            return FaultPlan{{r.fault}, 0};
        }
    }
    return std::nullopt;
}

}  // namespace sim
}  // namespace calderix
