#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string pathByName(const char* file) {
    // The loader cannot be asked where it would look without loading, and
    // what is loaded may not go again (a unique symbol pins its library):
    // a child process loads it and says where from.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return "";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        std::string error;
        Library const library = loadLibrary(file, error);
        if (library != nullptr) {
            const std::string path = libraryPath(library);
            const ssize_t written = write(pipeEnds[1], path.data(), path.size());
            static_cast<void>(written);
        }
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string path;
    if (child > 0) {
        char part[512];
        ssize_t count = 0;
        while ((count = read(pipeEnds[0], part, sizeof part)) > 0) {
            path.append(part, static_cast<std::size_t>(count));
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    close(pipeEnds[0]);
    return path;
}

bool samePath(const std::string& a, const std::string& b) {
    return a == b;
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace platform
}  // namespace calderix
