// The exported SDK class members, called by their exported names from the
// built library, as a program that imports them would reach them. The
// audio-format record's constructor comes from the SDK, which this program
// links like any SDK user.
#include "sdk/mxpeg_sdk.h"
#include "test_cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace {

#if defined(_WIN32)
const char* const kCalderix = "Calderix.dll";
#else
// The path comes from a macro that is not defined in this file, so the build has to supply it
// wherever _WIN32 is not set.
const char* const kCalderix = CALDERIX_LIBRARY_FILE;
#endif

// One loaded library and its exports by name.
class Library {
public:
    // A failed load throws nothing: it leaves handle_ null, which loaded() reports, so users check
    // that before asking for an address. RTLD_NOW resolves every symbol during the load, so an
    // unresolved one shows up here and not in the middle of a test. RTLD_LOCAL keeps the library's
    // symbols out of the global scope, so exports are reached through this handle.
    explicit Library(const char* file) {
#if defined(_WIN32)
        handle_ = LoadLibraryA(file);
#else
        handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    bool loaded() const { return handle_ != nullptr; }

    // Returns null for a name the library does not export. The Windows branch copies the pointer's
    // bytes because FARPROC is a function pointer, which static_cast cannot turn into void*.
    void* address(const std::string& name) const {
#if defined(_WIN32)
        FARPROC p = GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
        void* result = nullptr;
        std::memcpy(&result, &p, sizeof result);
        return result;
#else
        return dlsym(handle_, name.c_str());
#endif
    }

    // Function must be a pointer type that matches the export's real signature, since nothing can
    // check it against a bare address. The expectation puts the decorated name in the failure
    // message, which tells a misspelt decoration from a wrong result.
    template <typename Function>
    Function function(const std::string& name) const {
        void* p = address(name);
        EXPECT_NE(p, nullptr) << name << " is not exported";
        Function f = nullptr;
        std::memcpy(&f, &p, sizeof f);
        return f;
    }

private:
    void* handle_ = nullptr;
};

// Members take the object as their first argument in both ABIs.
using Constructor = void (*)(void* self);
using CopyConstructor = void (*)(void* self, const void* source);
using Destructor = void (*)(void* self);
using Assignment = void* (*)(void* self, const void* source);

// One row per interface class. The base supplies name, which takes the first initializer of each
// row and is also what exported() builds symbols from, so it must be spelled exactly as the class
// is. operations counts the pure entries without the destructor's, because the number of those
// depends on the ABI.
struct Interface : calderix::test::NamedCase {
    int operations;
    bool destructorLast;
};

// Positions matter: the destructor test borrows a table from row 0 or 1, and the table test takes
// row 3 as its reference, which must be a class whose destructor comes first.
const Interface kInterfaces[] = {
    {"MX_ThermalRawData", 9, false},
    {"MxPEG_Image", 10, false},
    {"MxPEG_Audio", 8, true},
    {"MxPEG_SDK", 35, false},
};

enum class Member { DefaultConstruction, CopyConstruction, Destruction, CopyAssignment, VirtualTable };

// The exported names, as each ABI decorates them, and the shape of a
// virtual table.
#if defined(_MSC_VER)
std::string exported(const Interface& i, Member m) {
    const std::string cls = std::string(i.name) + "@MxPEG@ie@@";
    switch (m) {
    case Member::DefaultConstruction: return "??0" + cls + "QEAA@XZ";
    case Member::CopyConstruction: return "??0" + cls + "QEAA@AEBV012@@Z";
    // The U here, where the other members have Q, marks a virtual public member, so the name
    // matches only while the destructor is virtual.
    case Member::Destruction: return "??1" + cls + "UEAA@XZ";
    case Member::CopyAssignment: return "??4" + cls + "QEAAAEAV012@AEBV012@@Z";
    case Member::VirtualTable: return "??_7" + cls + "6B@";
    }
    return "";
}
// A table pointer points at the first entry; the destructor has one entry.
constexpr int kTableOffset = 0;
constexpr int kDestructorEntries = 1;
const char* const kFormatAssignment = "??4MxPEG_AudioFormat@MxPEG@ie@@QEAAAEAV012@AEBV012@@Z";
const char* const kFormatClosure = "??_FMxPEG_AudioFormat@MxPEG@ie@@QEAAXXZ";
// The two names differ in the parameter: AEBV is a const reference, $$QEAV an rvalue reference.
const char* const kFactoryAssignments[] = {"??4MxPEG_SDK_Factory@MxPEG@ie@@QEAAAEAV012@AEBV012@@Z",
                                           "??4MxPEG_SDK_Factory@MxPEG@ie@@QEAAAEAV012@$$QEAV012@@Z"};
#else
std::string exported(const Interface& i, Member m) {
    // This ABI puts the length before each name: MxPEG_Image has 11 characters, so its default
    // constructor is "_ZN2ie5MxPEG11MxPEG_ImageC1Ev". S1_ in the copying members refers back to
    // the class itself, after S_ for ie and S0_ for ie::MxPEG.
    const std::string cls = std::to_string(std::strlen(i.name)) + i.name;
    switch (m) {
    case Member::DefaultConstruction: return "_ZN2ie5MxPEG" + cls + "C1Ev";
    case Member::CopyConstruction: return "_ZN2ie5MxPEG" + cls + "C1ERKS1_";
    case Member::Destruction: return "_ZN2ie5MxPEG" + cls + "D1Ev";
    case Member::CopyAssignment: return "_ZN2ie5MxPEG" + cls + "aSERKS1_";
    case Member::VirtualTable: return "_ZTVN2ie5MxPEG" + cls + "E";
    }
    return "";
}
// A table pointer points two words into the table (past the offset to top
// and the type information); the destructor has two entries (complete and
// deleting).
constexpr int kTableOffset = 2;
constexpr int kDestructorEntries = 2;
const char* const kFormatAssignment = "_ZN2ie5MxPEG17MxPEG_AudioFormataSERKS1_";
// An ordinary function in ie::MxPEG that takes the record's address as its parameter. With a
// single pointer argument it can be called through the same Closure type as the member on the
// other ABI.
const char* const kFormatClosure =
    "_ZN2ie5MxPEG43MxPEG_AudioFormat_defaultConstructorClosureEPNS0_17MxPEG_AudioFormatE";
const char* const kFactoryAssignments[] = {"_ZN2ie5MxPEG17MxPEG_SDK_FactoryaSERKS1_",
                                           "_ZN2ie5MxPEG17MxPEG_SDK_FactoryaSEOS1_"};
#endif

class ExportedMembers : public ::testing::TestWithParam<Interface> {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no body looks up names in a
    // library that did not load.
    void SetUp() override { ASSERT_TRUE(calderix.loaded()) << kCalderix; }

    // Gives the address an object of the class stores as its table pointer, which is not always
    // the symbol's own address: with an offset of 2 it lies two pointers further on. Results can
    // therefore be compared directly with tablePointerOf().
    void* table(const Interface& i) const {
        auto* vtable = static_cast<void**>(calderix.address(exported(i, Member::VirtualTable)));
        EXPECT_NE(vtable, nullptr);
        return vtable + kTableOffset;
    }

    Library calderix{kCalderix};
};

// Reads the first word of the object, where both ABIs keep the table pointer of these classes.
// Copying bytes lets it work on raw buffers that hold no real object.
void* tablePointerOf(const void* object) {
    void* p = nullptr;
    std::memcpy(&p, object, sizeof p);
    return p;
}

void setTablePointer(void* object, const void* value) {
    std::memcpy(object, &value, sizeof value);
}

TEST_P(ExportedMembers, ConstructorsSetOnlyTheClassTable) {
    const Interface& i = GetParam();
    alignas(void*) unsigned char object[sizeof(void*) * 2];
    alignas(void*) unsigned char source[sizeof(void*) * 2];
    std::memset(object, 0x5A, sizeof object);
    // The source holds no valid table, so a constructor that copied its first word would leave
    // 0xC3 bytes in the object and fail the table comparison.
    std::memset(source, 0xC3, sizeof source);

    calderix.function<Constructor>(exported(i, Member::DefaultConstruction))(object);
    EXPECT_EQ(tablePointerOf(object), table(i));
    EXPECT_EQ(object[sizeof(void*)], 0x5A) << "wrote beyond the table pointer";

    // Refilled so that the table left by the default constructor cannot pass for the copy
    // constructor's work.
    std::memset(object, 0x5A, sizeof object);
    calderix.function<CopyConstructor>(exported(i, Member::CopyConstruction))(object, source);
    EXPECT_EQ(tablePointerOf(object), table(i));
    EXPECT_EQ(object[sizeof(void*)], 0x5A);
    for (unsigned char byte : source) {
        ASSERT_EQ(byte, 0xC3) << "the source changed";
    }
}

TEST_P(ExportedMembers, DestructorLeavesTheClassTable) {
    const Interface& i = GetParam();
    alignas(void*) unsigned char object[sizeof(void*)];
    // The object starts with a different class's table, so the final check passes only if the
    // destructor stores its own. Row 0 borrows from row 1, and the other rows borrow from row 0.
    const Interface& other =
        std::string(i.name) == kInterfaces[0].name ? kInterfaces[1] : kInterfaces[0];
    setTablePointer(object, table(other));
    calderix.function<Destructor>(exported(i, Member::Destruction))(object);
    EXPECT_EQ(tablePointerOf(object), table(i));
}

TEST_P(ExportedMembers, AssignmentCopiesNothingAndReturnsTheTarget) {
    const Interface& i = GetParam();
    alignas(void*) unsigned char target[sizeof(void*)];
    alignas(void*) unsigned char source[sizeof(void*)];
    // A recognisable marker that is compared but not followed. If assignment copied the first
    // word, the target would end up with the real table from the source.
    setTablePointer(target, reinterpret_cast<void*>(std::uintptr_t{0x1111}));
    setTablePointer(source, table(i));
    void* result = calderix.function<Assignment>(exported(i, Member::CopyAssignment))(target, source);
    EXPECT_EQ(result, static_cast<void*>(target));
    EXPECT_EQ(tablePointerOf(target), reinterpret_cast<void*>(std::uintptr_t{0x1111}));
}

// Every operation is pure, so its entry is the one pure-virtual handler; the
// destructor's entries come first, or last for MxPEG_Audio.
TEST_P(ExportedMembers, TableHoldsTheDestructorAndThePureOperationsInOrder) {
    const Interface& i = GetParam();
    auto* const entries = static_cast<void**>(table(i));
    // For MxPEG_Image with two destructor entries, the operations fill slots 2 to 11 and the
    // destructor slots 0 and 1. For MxPEG_Audio they fill slots 0 to 7 and the destructor 8 and 9.
    const int first = i.destructorLast ? 0 : kDestructorEntries;
    void* const pure = entries[first];
    for (int slot = first; slot < first + i.operations; ++slot) {
        EXPECT_EQ(entries[slot], pure) << "slot " << slot;
    }
    const int destructor = i.destructorLast ? i.operations : 0;
    for (int slot = destructor; slot < destructor + kDestructorEntries; ++slot) {
        // Together with the loop above this pins the boundary: a table shifted by one slot would
        // put the handler where the destructor belongs.
        EXPECT_NE(entries[slot], pure) << "destructor slot " << slot;
    }
    // All four classes share the same handler.
    auto* const sdk = static_cast<void**>(table(kInterfaces[3]));
    // MxPEG_SDK has its destructor first, so this index is its first operation.
    EXPECT_EQ(pure, sdk[kDestructorEntries]);
}

#if !defined(_WIN32)
// The symbol's size, which only ELF records: the offset to top, the type
// information, the destructor's two entries and one entry per operation,
// not one more.
TEST_P(ExportedMembers, TableIsExactlyAsLongAsItsClassNeeds) {
    const Interface& i = GetParam();
    // The symbol's own address is used here, not table(), because the recorded size counts from
    // the start of the symbol.
    void* const vtable = calderix.address(exported(i, Member::VirtualTable));
    ASSERT_NE(vtable, nullptr);
    Dl_info info;
    void* entry = nullptr;
    // RTLD_DL_SYMENT makes dladdr1 store a pointer to the matching ELF symbol entry in its third
    // argument. A return of 0 means the address was not matched to a loaded object.
    ASSERT_NE(dladdr1(vtable, &info, &entry, RTLD_DL_SYMENT), 0);
    const auto* const symbol = static_cast<const ElfW(Sym)*>(entry);
    ASSERT_NE(symbol, nullptr);
    // With 8-byte pointers, MxPEG_Image needs (2 + 2 + 10) * 8 = 112 bytes and MxPEG_SDK (2 + 2 +
    // 35) * 8 = 312.
    EXPECT_EQ(symbol->st_size, (2u + 2u + static_cast<unsigned>(i.operations)) * sizeof(void*));
}
#endif

INSTANTIATE_TEST_SUITE_P(FourInterfaces, ExportedMembers, ::testing::ValuesIn(kInterfaces),
                         calderix::test::CaseName());

// The audio-format record's two members, called through their exports on
// real objects made by the SDK's constructor.
using Closure = void (*)(void* self);

// A record with a table of its own, to assign across different tables.
class TaggedFormat : public ie::MxPEG::MxPEG_AudioFormat {
public:
    using MxPEG_AudioFormat::MxPEG_AudioFormat;
    // Calling this after an assignment shows that the object still dispatches through its own
    // table.
    virtual int tag() { return 7; }
};

void* tablePointer(const ie::MxPEG::MxPEG_AudioFormat& format) {
    return tablePointerOf(&format);
}

// Compares member by member, not by raw bytes, because the table pointers may rightly differ and
// padding has no defined value.
bool sameMembers(const ie::MxPEG::MxPEG_AudioFormat& a, const ie::MxPEG::MxPEG_AudioFormat& b) {
    return a.codec == b.codec && a.sampleFormat == b.sampleFormat && a.sampleRate == b.sampleRate &&
           a.channels == b.channels;
}

class AudioFormat : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(calderix.loaded()); }
    // Target may be the record or a class derived from it. The derived object's address can be
    // passed as it is because its single polymorphic base starts at offset zero. The returned
    // pointer is handed back so that callers can check it is the target.
    template <typename Target>
    Target* assign(Target& target, const ie::MxPEG::MxPEG_AudioFormat& source) const {
        void* result =
            calderix.function<Assignment>(kFormatAssignment)(&target, &source);
        return static_cast<Target*>(result);
    }

    Library calderix{kCalderix};
};

TEST_F(AudioFormat, ClosureEqualsExplicitConstructionWithTheDefaults) {
    alignas(ie::MxPEG::MxPEG_AudioFormat) unsigned char storage[sizeof(ie::MxPEG::MxPEG_AudioFormat)];
    // Any member the closure failed to set would keep the 0x77 pattern and differ from the
    // expected record.
    std::memset(storage, 0x77, sizeof storage);
    calderix.function<Closure>(kFormatClosure)(storage);
    // The object was created inside a byte array by code this function cannot see, so std::launder
    // is needed to get a usable pointer to it.
    auto* const made = std::launder(reinterpret_cast<ie::MxPEG::MxPEG_AudioFormat*>(storage));
    const ie::MxPEG::MxPEG_AudioFormat expected(ie::MxPEG::MxPEG_AudioCodec_T(0), ie::MxPEG::MxPEG_SampleFormat_t(2),
                                                16000u, 1u);
    EXPECT_EQ(tablePointer(*made), tablePointer(expected));
    EXPECT_TRUE(sameMembers(*made, expected));
    // The array does not destroy what was built in it, so the destructor is called by hand.
    made->~MxPEG_AudioFormat();
}

TEST_F(AudioFormat, AssignmentCopiesTheFourMembersAndKeepsTheTargetTable) {
    // Each value differs from the defaults 0, 2, 16000 and 1 checked above, so a member that was
    // not copied would show.
    const ie::MxPEG::MxPEG_AudioFormat source(ie::MxPEG::MxPEG_AudioCodec_T(3), ie::MxPEG::MxPEG_SampleFormat_t(4),
                                              48000u, 2u);
    ie::MxPEG::MxPEG_AudioFormat plain;
    void* const plainTable = tablePointer(plain);
    EXPECT_EQ(assign(plain, source), &plain);
    EXPECT_TRUE(sameMembers(plain, source));
    EXPECT_EQ(tablePointer(plain), plainTable);

    TaggedFormat tagged;
    void* const taggedTable = tablePointer(tagged);
    // Fatal, because with equal tables the later checks could not tell a kept table pointer from a
    // copied one.
    ASSERT_NE(taggedTable, plainTable);
    EXPECT_EQ(assign(tagged, source), &tagged);
    EXPECT_TRUE(sameMembers(tagged, source));
    EXPECT_EQ(tablePointer(tagged), taggedTable);
    EXPECT_EQ(tagged.tag(), 7);

    // And from a source with the other table.
    TaggedFormat taggedSource(ie::MxPEG::MxPEG_AudioCodec_T(9), ie::MxPEG::MxPEG_SampleFormat_t(8), 8000u, 6u);
    // The target still holds 3, 4, 48000 and 2 from the first assignment, and the new source
    // differs in all four, so stale members would be noticed.
    EXPECT_EQ(assign(plain, taggedSource), &plain);
    EXPECT_TRUE(sameMembers(plain, taggedSource));
    EXPECT_EQ(tablePointer(plain), plainTable);
}

TEST_F(AudioFormat, AssignmentToItselfChangesNothing) {
    ie::MxPEG::MxPEG_AudioFormat format(ie::MxPEG::MxPEG_AudioCodec_T(5), ie::MxPEG::MxPEG_SampleFormat_t(6), 22050u,
                                        3u);
    // The copy is taken before the self-assignment, so there is an independent record to compare
    // with afterwards.
    const ie::MxPEG::MxPEG_AudioFormat before = format;
    void* const table = tablePointer(format);
    EXPECT_EQ(assign(format, format), &format);
    EXPECT_TRUE(sameMembers(format, before));
    EXPECT_EQ(tablePointer(format), table);
}

TEST(Factory, AssignmentsReturnTheTarget) {
    Library calderix(kCalderix);
    ASSERT_TRUE(calderix.loaded());
    // One byte serves as each object. The values differ, so an assignment that copied the byte
    // would turn 0x42 into 0x17.
    unsigned char target = 0x42;
    const unsigned char source = 0x17;
    for (const char* name : kFactoryAssignments) {
        // The same pointer type fits both exports, since const and rvalue references are both
        // passed as addresses.
        EXPECT_EQ(calderix.function<Assignment>(name)(&target, &source), static_cast<void*>(&target)) << name;
        EXPECT_EQ(target, 0x42);
    }
}

}  // namespace
