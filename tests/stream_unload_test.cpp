// A host that unloads CalderixStream while a stream is open (MATLAB's
// unloadlibrary after an error left one open): the stream's thread runs
// the library's code, so the library must stay.
#include "calderix_stream.h"
#include "simulator/sim_control.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <vector>

namespace {

struct Library {
    explicit Library(const char* path) {
#if defined(_WIN32)
        handle = LoadLibraryA(path);
#else
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    template <typename Function>
    Function get(const char* name) const {
#if defined(_WIN32)
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(handle), name)));
#else
        return reinterpret_cast<Function>(dlsym(handle, name));
#endif
    }
    void unload() {
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(handle));
#else
        dlclose(handle);
#endif
        handle = nullptr;
    }
    void* handle;
};

using Start = CalderixStream* (*)(const char*, const char*, const char*, uint32_t, int32_t*);
using ReadFrame = int32_t (*)(CalderixStream*, int32_t, uint8_t*, uint32_t, float*, uint32_t, float*, uint32_t,
                              int64_t*, uint32_t);
using Close = int32_t (*)(CalderixStream*);

TEST(Unload, AStreamOpenWhenTheLibraryIsUnloadedRunsOnAndClosesLater) {
    calderix::sim::Script script;
    script.scripted = true;
    script.iterations.resize(50, calderix::sim::Iteration{{calderix::sim::FrameSpec{}}, 0, {}});
    calderix::sim::scriptNextConnectionTo("unloaded", script);

    Library first(CALDERIX_STREAM_FILE);
    ASSERT_NE(first.handle, nullptr);
    std::int32_t status = -1;
    CalderixStream* const stream = first.get<Start>("calderix_stream_start")("unloaded", "u", "p", 64, &status);
    ASSERT_EQ(status, CALDERIX_STREAM_OK);
    first.unload();

    // The stream's thread goes on in the library meanwhile; a host that
    // loads it again finds the same stream.
    Library again(CALDERIX_STREAM_FILE);
    ASSERT_NE(again.handle, nullptr);
    std::vector<std::uint8_t> video(64);
    std::int64_t info[CALDERIX_INFO_COUNT];
    EXPECT_EQ(again.get<ReadFrame>("calderix_stream_read_frame")(stream, -1, video.data(), 64, nullptr, 0, nullptr,
                                                                    0, info, CALDERIX_INFO_COUNT),
              CALDERIX_STREAM_OK);
    EXPECT_EQ(info[CALDERIX_INFO_NUMBER], 1);
    EXPECT_EQ(again.get<Close>("calderix_stream_close")(stream), CALDERIX_STREAM_OK);
    again.unload();
}

}  // namespace
