// What differs between operating systems in loading a library at run time
// and looking up its names: for programs that load a library themselves
// (calderix-check), not for Calderix's own libraries.
#ifndef CALDERIX_PLATFORM_LIBRARY_H
#define CALDERIX_PLATFORM_LIBRARY_H

#include <string>

namespace calderix {
namespace platform {

// A loaded library; null for none. Never unloaded.
using Library = void*;

// By file name, where the system's loader looks for a program's own
// imports (on Windows: this program's folder, the system folders, the
// current folder, PATH; elsewhere LD_LIBRARY_PATH, the program's run path,
// the system's folders). Null, with the loader's reason in `error`, when it
// cannot be loaded.
Library loadLibrary(const char* file, std::string& error);

// By path (a bare file name is in the current folder); the libraries it
// needs are looked for beside it first on Windows.
Library loadLibraryAt(const std::string& path, std::string& error);

// The address of the exported name, or null.
void* findName(Library library, const char* name) noexcept;

// The exported function `name`, or null.
using AnyFunction = void (*)();
AnyFunction findAnyFunction(Library library, const char* name) noexcept;
template <typename Function>
Function findFunction(Library library, const char* name) noexcept {
    return reinterpret_cast<Function>(findAnyFunction(library, name));
}

// Where the library was loaded from, as a full path; "(unknown path)" when
// the system does not say.
std::string libraryPath(Library library);

// The library that a module importing `file` would be given now, or null
// when none of that name is loaded.
Library loadedLibrary(const char* file) noexcept;

// Where loading `file` by name would find it now, as libraryPath gives a
// path, without leaving it loaded in this process: empty when the loader
// would find none. (For a check that is to load another file of that name.)
std::string pathByName(const char* file);

// Whether two of libraryPath's paths name one file, as the system compares them.
bool samePath(const std::string& a, const std::string& b);

bool isFolder(const std::string& path);

}  // namespace platform
}  // namespace calderix

#endif
