# Cross build for 64-bit Windows in the MSVC ABI: clang-cl and lld-link with
# Microsoft's STL and Wine's runtime DLLs, from the sysroot that the
# msvc-abi kit's setup makes (CALDERIX_MSVC_SYSROOT, by default
# build/msvc-kit in the source tree). Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CALDERIX_MSVC_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/msvc-kit" CACHE PATH
  "The sysroot made by the msvc-abi kit's setup")
get_filename_component(CALDERIX_MSVC_SYSROOT "${CALDERIX_MSVC_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${CALDERIX_MSVC_SYSROOT}/compile.rsp")
  # Said before anything else can fail: without the sysroot, CMake would
  # next complain of a compiler or a build program, which misleads.
  message(FATAL_ERROR "No MSVC-ABI sysroot at ${CALDERIX_MSVC_SYSROOT}. Make it first with the msvc-abi "
    "kit's setup (from the source tree: ../shared/msvc-abi/setup build/msvc-kit; scripts/test msvc does "
    "this too; it installs the Debian packages it needs), then configure again.")
endif()
# Try-compiles run in projects of their own; hand them the sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CALDERIX_MSVC_SYSROOT)

set(CMAKE_C_COMPILER clang-cl-19)
set(CMAKE_CXX_COMPILER clang-cl-19)
set(CMAKE_LINKER lld-link-19)
set(CMAKE_AR llvm-lib-19)
set(CMAKE_RC_COMPILER llvm-rc-19)
set(CMAKE_MT llvm-mt-19)

# The kit's target, MSVC version and include folders, then MSVC's usual
# flags: the DLL runtime, C++ exceptions, buffer-security checks and
# thread-safe statics.
file(STRINGS "${CALDERIX_MSVC_SYSROOT}/compile.rsp" calderix_kit_flags)
list(JOIN calderix_kit_flags " " calderix_kit_flags)
set(CMAKE_C_FLAGS_INIT "${calderix_kit_flags} /GS")
set(CMAKE_CXX_FLAGS_INIT "${calderix_kit_flags} /EHsc /GS /Zc:threadSafeInit")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "/libpath:${CALDERIX_MSVC_SYSROOT}/lib")
endforeach()
set(CMAKE_MSVC_RUNTIME_LIBRARY MultiThreadedDLL)
set(CMAKE_POLICY_DEFAULT_CMP0091 NEW)
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)

set(CMAKE_FIND_ROOT_PATH "${CALDERIX_MSVC_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
find_program(CALDERIX_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(CALDERIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CALDERIX_WINE})
endif()
