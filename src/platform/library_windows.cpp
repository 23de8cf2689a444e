/*
 * Loads DLLs through the Win32 ANSI calls and tells where they came from. A Library here is the
 * HMODULE itself: the load functions return it unchanged and the lookups cast it back through
 * handleOf. When a load fails, lastError turns the thread's error code into the caller's text.
 * pathByName is built from the other functions: it loads, asks for the path and gives its
 * reference back.
 */
#include "platform/library.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace calderix {
namespace platform {
namespace {

HMODULE handleOf(Library library) noexcept {
    return static_cast<HMODULE>(library);
}

std::string lastError() {
    // Read before anything else, since FormatMessageA can itself replace the thread's error code.
    const DWORD code = GetLastError();
    char text[512] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        text, sizeof text, nullptr);
    // FormatMessageA returns 0 when it has no text for the code; the message then consists of the
    // error number alone.
    std::string message(text, length);
    // System messages usually end in a line break, which would separate the text from the number
    // appended below.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    if (code == ERROR_BAD_EXE_FORMAT) {
        message += " (not a 64-bit Windows DLL: a 32-bit SDK cannot serve the 64-bit Calderix)";
    }
    return message + " (error " + std::to_string(code) + ")";
}

}  // namespace

Library loadLibrary(const char* file, std::string& error) {
    HMODULE const module = LoadLibraryExA(file, nullptr, 0);
    if (module == nullptr) {
        error = lastError();
    }
    return module;
}

Library loadLibraryAt(const std::string& path, std::string& error) {
    // (The flag is defined for an absolute path only.)
    char* const full = _fullpath(nullptr, path.c_str(), 0);
    const std::string absolute = full != nullptr ? full : path;
    std::free(full);
    HMODULE const module = LoadLibraryExA(absolute.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        error = lastError();
    }
    return module;
}

void* findName(Library library, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(handleOf(library), name));
}

AnyFunction findAnyFunction(Library library, const char* name) noexcept {
    return reinterpret_cast<AnyFunction>(GetProcAddress(handleOf(library), name));
}

std::string libraryPath(Library library) {
    char path[MAX_PATH] = "";  // (cut to fit and terminated)
    GetModuleFileNameA(handleOf(library), path, sizeof path);
    return path[0] != '\0' ? path : "(unknown path)";
}

Library loadedLibrary(const char* file) noexcept {
    return GetModuleHandleA(file);
}

std::string pathByName(const char* file) {
    std::string error;
    Library const library = loadLibrary(file, error);
    if (library == nullptr) {
        return "";
    }
    const std::string path = libraryPath(library);
    // Gives back only the reference taken above, so a library that was already loaded stays. The
    // path is copied first because the handle may be invalid afterwards.
    FreeLibrary(handleOf(library));
    return path;
}

bool samePath(const std::string& a, const std::string& b) {
    return _stricmp(a.c_str(), b.c_str()) == 0;
}

bool isFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass as a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace platform
}  // namespace calderix
