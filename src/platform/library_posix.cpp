#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>

namespace calderix {
namespace platform {

Library loadLibrary(const char* file, std::string& error) {
    Library const library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* const text = dlerror();
        error = text != nullptr ? text : "unknown error";
    }
    return library;
}

Library loadLibraryAt(const std::string& path, std::string& error) {
    // A name without a slash would be searched for instead.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    return loadLibrary(file.c_str(), error);
}

void* findName(Library library, const char* name) noexcept {
    return dlsym(library, name);
}

AnyFunction findAnyFunction(Library library, const char* name) noexcept {
    return reinterpret_cast<AnyFunction>(dlsym(library, name));
}

std::string libraryPath(Library library) {
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
        return "(unknown path)";
    }
    char* const resolved = realpath(map->l_name, nullptr);
    const std::string path = resolved != nullptr ? resolved : map->l_name;
    std::free(resolved);
    return path;
}

Library loadedLibrary(const char* file) noexcept {
    Library const library = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) {
        dlclose(library);  // (only the count RTLD_NOLOAD added)
    }
    return library;
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace platform
}  // namespace calderix
