// The credentials, audio and notification objects.
#include "sdk/callback_objects.h"
#include "counting_new.h"
#include "secret_watch.h"
#include "test_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Checks the credential, audio and notification objects one at a time, with no connection around
// them. Most tests pass an action to captured(), which collects what it writes to standard output,
// so the log lines of a constructor, a call or a destructor can be compared exactly. The objects
// sit in a unique_ptr declared outside the action, so that creation, use and deletion can be
// captured as separate steps. The last test replaces standard output by a callback that appends to
// the shared hostLines.
std::string captured(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
}

class PasswordWipe : public ::testing::TestWithParam<std::string> {};

// Short passwords live inside the handler's own block, long ones in a block
// of their own: neither goes back to the heap readable.
TEST_P(PasswordWipe, NoReleasedBlockHoldsThePassword) {
    const std::string secret = GetParam();
    const calderix::test::SecretWatch watch(secret);
    // The handler is both created and destroyed inside the action, so its block has gone back to
    // the heap before the watch is asked. secret itself lives until the test ends and is not among
    // the released blocks.
    captured([&secret] {
        auto handler = std::make_unique<calderix::AuthorizationHandler>("operator", std::string(secret));
        char buffer[256];
        handler->writePassword(buffer, sizeof buffer);
        // Compares in place: turning the buffer into a std::string would put the long password in
        // a heap block that is released unwiped, and the count would include it.
        EXPECT_EQ(secret.compare(buffer), 0);
    });
    EXPECT_EQ(watch.blocksWithSecret(), 0);
}

// The lengths are 6 and 107 characters; the longer one still fits the 256-byte buffer together
// with its NUL.
INSTANTIATE_TEST_SUITE_P(Lengths, PasswordWipe,
                         ::testing::Values(std::string("s3cret"), std::string(100, 'p') + "-unique"),
                         [](const ::testing::TestParamInfo<std::string>& caseInfo) {
                             return caseInfo.param.size() < 16 ? std::string("short") : std::string("long");
                         });

struct CopyCase : calderix::test::NamedCase {
    std::string text;
    // The size the handler is told, whatever the length of text; the real buffer is 8 bytes
    // larger.
    std::uint64_t size;
    std::string expected;  // the bytes written, NUL included; empty: nothing
};

class CredentialCopy : public ::testing::TestWithParam<CopyCase> {};

// Every case runs through both writeUserName and writePassword, into a buffer
// pre-filled with a marker so that bytes written past the expected ones show.
TEST_P(CredentialCopy, IsBoundedVerbatimAndTerminated) {
    const CopyCase& c = GetParam();
    for (const bool asUser : {true, false}) {
        std::unique_ptr<calderix::AuthorizationHandler> handler;
        captured([&] {
            // The credential not under test is "other", so a handler that mixes up the two writes
            // visibly wrong bytes.
            handler = asUser ? std::make_unique<calderix::AuthorizationHandler>(c.text, "other")
                             : std::make_unique<calderix::AuthorizationHandler>("other", c.text);
        });
        // The 8 extra bytes catch writes past the stated size, and give size 0 a real buffer to
        // leave untouched.
        std::vector<char> buffer(static_cast<std::size_t>(c.size) + 8, '#');
        const bool result = asUser ? handler->writeUserName(buffer.data(), c.size)
                                   : handler->writePassword(buffer.data(), c.size);
        // A cut or even empty copy still counts as success: the result is true for size 0 too.
        EXPECT_TRUE(result);
        // For sizeEqualsLength the buffer has 16 bytes: "operato" and its NUL fill the stated 8,
        // and the other 8 must still be '#'.
        const std::string expected = c.expected + std::string(buffer.size() - c.expected.size(), '#');
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), expected) << (asUser ? "user" : "password");
        captured([&] { handler.reset(); });
    }
}

// The NUL is appended as a character because a std::string made from a literal ends before the
// first NUL. In sizeZero nothing is expected, not even the NUL.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CredentialCopy,
    ::testing::Values(CopyCase{"fits", "operator", 64, std::string("operator") + '\0'},
                      CopyCase{"sizeEqualsLength", "operator", 8, std::string("operato") + '\0'},
                      CopyCase{"sizeOneMore", "operator", 9, std::string("operator") + '\0'},
                      CopyCase{"sizeOne", "operator", 1, std::string(1, '\0')},
                      CopyCase{"sizeZero", "operator", 0, ""},
                      CopyCase{"empty", "", 16, std::string(1, '\0')},
                      CopyCase{"punctuation", "p%s %n\\\"x'!", 32, std::string("p%s %n\\\"x'!") + '\0'},
                      CopyCase{"highBytes", "gr\xC3\xBC\xC3\x9F", 32, std::string("gr\xC3\xBC\xC3\x9F") + '\0'}),
    calderix::test::CaseName());

TEST(CredentialCopyNull, ANullBufferIsNotWritten) {
    // The size is not zero, so the null pointer alone has to prevent the write.
    calderix::copyCredential("secret", nullptr, 16);  // must not crash
}

TEST(AuthorizationHandler, LogsCreationDeletionAndTheTwoEvents) {
    std::unique_ptr<calderix::AuthorizationHandler> handler;
    EXPECT_EQ(captured([&] { handler = std::make_unique<calderix::AuthorizationHandler>("u", "p"); }),
              "Creating AuthorizationHandler\n");
    EXPECT_EQ(captured([&] { handler->logAuthenticationFailed(); }), "Authentication failed\n");
    EXPECT_EQ(captured([&] { handler->logConnectionAborted(); }), "Connection aborted\n");
    // Asks repeatedly, so that an answer that changes after the first call would show.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(handler->queryFlagA());
        EXPECT_EQ(handler->queryNumber(), 3);
        EXPECT_FALSE(handler->queryFlagB());
    }
    EXPECT_EQ(captured([&] { handler.reset(); }), "Deleting AuthorizationHandler\n");
}

// An audio frame that counts its own destruction and fails the test if one of its methods is
// called: the sink has to drop frames unread. The counter is a reference because it is read after
// the frame is gone, so it must outlive the frame.
class CountedAudio : public ie::MxPEG::MxPEG_Audio {
public:
    explicit CountedAudio(int& destroyed) : destroyed_(destroyed) {}
    ~CountedAudio() override { ++destroyed_; }
    void reserved1() override { ADD_FAILURE() << "frame read"; }
    void reserved2() override { ADD_FAILURE() << "frame read"; }
    void reserved3() override { ADD_FAILURE() << "frame read"; }
    void reserved4() override { ADD_FAILURE() << "frame read"; }
    void reserved5() override { ADD_FAILURE() << "frame read"; }
    void reserved6() override { ADD_FAILURE() << "frame read"; }
    void reserved7() override { ADD_FAILURE() << "frame read"; }
    void reserved8() override { ADD_FAILURE() << "frame read"; }

private:
    int& destroyed_;
};

TEST(SinkAudio, DestroysEachFrameOnceAndAnswersFixedValues) {
    std::unique_ptr<calderix::SinkAudio> sink;
    EXPECT_EQ(captured([&] { sink = std::make_unique<calderix::SinkAudio>(); }), "Creating dummy SinkAudio\n");
    int destroyed = 0;
    EXPECT_EQ(sink->consumeAudio(std::make_unique<CountedAudio>(destroyed)), 1);
    EXPECT_EQ(destroyed, 1);
    // A null frame gets the same answer and leaves the count at 1.
    EXPECT_EQ(sink->consumeAudio(nullptr), 1);
    EXPECT_EQ(destroyed, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sink->queryAudioA(), 1);
        EXPECT_EQ(sink->queryAudioB(), 1);
        EXPECT_EQ(sink->queryAudioC(), 0);
    }
    EXPECT_EQ(captured([&] { sink.reset(); }), "Deleting dummy SinkAudio\n");
}

struct MessageCase {
    std::int32_t number;
    const char* text;
    const char* line;
};

class NotificationLine : public ::testing::TestWithParam<MessageCase> {};

TEST_P(NotificationLine, IsNumberColonText) {
    calderix::NotificationListener* listener = nullptr;
    std::unique_ptr<calderix::NotificationListener> owner;
    EXPECT_EQ(captured([&] { owner = std::make_unique<calderix::NotificationListener>(); }),
              "Creating NotificationListener\n");
    listener = owner.get();
    EXPECT_EQ(captured([&] { listener->logMessage(GetParam().number, GetParam().text); }), GetParam().line);
    // Unlike the other two objects, the listener writes no line when it is deleted.
    EXPECT_EQ(captured([&] { owner.reset(); }), "");
}

// The lowest number is written as -2147483647 - 1 because 2147483648 does not fit in an int. Its
// text holds "%" sequences that must come out unchanged, and a null text is written as an empty
// one.
INSTANTIATE_TEST_SUITE_P(Messages, NotificationLine,
                         ::testing::Values(MessageCase{42, "abc", "listener got message: 42: abc\n"},
                                           MessageCase{-7, "", "listener got message: -7: \n"},
                                           MessageCase{-2147483647 - 1, "50% done %s",
                                                       "listener got message: -2147483648: 50% done %s\n"},
                                           MessageCase{0, nullptr, "listener got message: 0: \n"}));

class LongLine : public ::testing::TestWithParam<bool> {};

// A line longer than the room the log keeps on the stack is still written
// as one whole line, also when memory for it runs out.
TEST_P(LongLine, IsWrittenWhole) {
    // 704 characters; the distinct ending shows a line that was cut.
    const std::string text = std::string(700, 'x') + "-end";
    calderix::NotificationListener* listener = nullptr;
    std::unique_ptr<calderix::NotificationListener> owner;
    captured([&] { owner = std::make_unique<calderix::NotificationListener>(); });
    listener = owner.get();
    const std::string out = captured([&] {
        // Only logMessage runs between start and stop, so the listener and the text are already
        // built when the allocations are interfered with.
        calderix::counting_new::start(GetParam() ? 1 : 0);
        listener->logMessage(1, text.c_str());
        calderix::counting_new::stop();
    });
    EXPECT_EQ(out, "listener got message: 1: " + text + "\n");
}

INSTANTIATE_TEST_SUITE_P(Memory, LongLine, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& memoryCase) {
                             return memoryCase.param ? std::string("runningOut") : std::string("enough");
                         });

std::vector<std::string> hostLines;
// Copies the line into a string of its own, so the list does not depend on how long the pointer
// stays valid.
void takeLine(void* context, const char* line) {
    EXPECT_EQ(context, &hostLines);
    hostLines.emplace_back(line);
}

// A host log gets each text as one line without its line end, the long
// ones too, and nothing goes to standard output.
TEST(HostLog, GetsEachLineWithoutItsEnd) {
    hostLines.clear();
    const calderix::Log log(calderix::Log::Target::Host, takeLine, &hostLines);
    const std::string text(700, 'y');
    EXPECT_EQ(captured([&] {
                  calderix::NotificationListener listener(log);
                  listener.logMessage(-3, text.c_str());
                  log.text("no line end");
              }),
              "");
    // Exactly three lines in this order: the listener's end, which falls inside the action, adds
    // none.
    EXPECT_THAT(hostLines, ::testing::ElementsAre("Creating NotificationListener", "listener got message: -3: " + text,
                                                  "no line end"));
}

}  // namespace
