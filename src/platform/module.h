// What differs between operating systems in finding code and data of the
// modules (libraries and programs) loaded into the process.
#ifndef CALDERIX_PLATFORM_MODULE_H
#define CALDERIX_PLATFORM_MODULE_H

namespace calderix {
namespace platform {

// The state that the module holding `address` published with
// CALDERIX_PUBLISHED_STATE (below); null when it published none or no
// module holds the address.
void* publishedStateOf(const void* address) noexcept;

// The exported function `name` of the module that holds `address`; null
// when there is none.
void* exportOfModuleOf(const void* address, const char* name) noexcept;

// Keeps the module that holds `address` loaded until the process ends,
// whoever unloads it.
void pinModuleOf(const void* address) noexcept;

}  // namespace platform
}  // namespace calderix

// Publishes one object of namespace scope, declared extern "C", so that
// another module can find it with publishedStateOf without an export:
//
//   extern "C" { CALDERIX_PUBLISHED State calderix_state = {...}; }
//   CALDERIX_PUBLISH_STATE(calderix_state)
//
// On Windows the object lives in a section of the image of its own name;
// on ELF systems a note of the image records where it is. One per module.
#if defined(_WIN32)
#  define CALDERIX_PUBLISHED_SECTION ".cdxst"
#  if defined(_MSC_VER) && !defined(__clang__)
#    pragma section(".cdxst", read, write)
#    define CALDERIX_PUBLISHED __declspec(allocate(".cdxst"))
#  else
#    define CALDERIX_PUBLISHED __attribute__((section(".cdxst")))
#  endif
#  define CALDERIX_PUBLISH_STATE(symbol)
#else
#  define CALDERIX_PUBLISHED __attribute__((visibility("hidden")))
// The note: name "Calderix", type 0x43647801, and as its descriptor the
// object's distance from the descriptor, which the linker fills in.
#  define CALDERIX_PUBLISH_STATE(symbol)                                   \
    asm(".pushsection .note.calderix,\"a\",@note\n"                       \
        ".balign 4\n"                                                      \
        ".long 9\n"                                                        \
        ".long 8\n"                                                        \
        ".long 0x43647801\n"                                               \
        ".asciz \"Calderix\"\n"                                            \
        ".balign 4\n"                                                      \
        "1: .quad " #symbol " - 1b\n"                                      \
        ".popsection\n");
#endif

#endif
