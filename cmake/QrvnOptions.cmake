# Warnings and sanitizers shared by every target of the project.

# A compiler cache makes a second clone, a branch switch or a rebuilt preset compile only what
# changed. Paths are hashed relative to the source folder, so that clones of the tree share
# the cache, and the precompiled headers below are cached too.
option(QRVN_CCACHE "Compile through ccache when it is installed" ON)
find_program(QRVN_CCACHE_PROGRAM ccache)
if(QRVN_CCACHE AND QRVN_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${QRVN_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

add_library(qrvn_options INTERFACE)

# One version for every program's --version: the project version, in a generated header that
# only the programs' mains include (qrvn/version.h), so that a new version rebuilds only them.
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${PROJECT_BINARY_DIR}/generated/qrvn/version.h
               @ONLY)
add_library(qrvn_version INTERFACE)
target_include_directories(qrvn_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# The command-line parser of the programs (header-only; only mains and command files include
# it).
find_package(CLI11 CONFIG REQUIRED)
# Password hashes and session tokens of the service's users (only the files that hash or draw
# random bytes include sodium.h).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_compile_options(qrvn_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
if(QRVN_WERROR)
  target_compile_options(qrvn_options INTERFACE -Werror)
endif()

if(QRVN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QRVN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Asio's handler fences are std::atomic_thread_fence, which the thread sanitizer does not
  # model; GCC warns of each one, and the warning would stop the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT QRVN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QRVN_SANITIZE must be empty, address or thread")
endif()

# qrvn_module(target): a loadable module with exactly its C exports, finding its
# siblings (the link driver, ...) in its own folder.
function(qrvn_module target)
  set_target_properties(${target} PROPERTIES PREFIX "" BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  if(QRVN_BUILD_FUZZ)
    # clang leaves the sanitizer runtime to the executable that loads the module, so its
    # symbols are undefined here on purpose.
    target_link_options(${target} PRIVATE -Wl,-z,undefs)
  else()
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# The fuzz preset instruments everything for coverage; fuzz targets add the libFuzzer main.
# Undefined behaviour ends a run as a crash does, so that a fuzzer finds it and keeps the input.
if(QRVN_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qrvn_heavy_headers(target header...): headers that most of a target's sources include and
# that cost more to parse than the sources themselves (GoogleTest, JSON), compiled once for the
# target.
function(qrvn_heavy_headers target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

# qrvn_test_program(target [header...]): a test binary; its sources share GoogleTest (and the
# headers named) precompiled, and are compiled in batches of eight (a unity build), which
# together take most of a clean build's time off. In a batch, the names a test file keeps to
# itself (an anonymous namespace) meet those of the other files: give them names of their own,
# or move what two files share into a header of the folder.
function(qrvn_test_program target)
  qrvn_heavy_headers(${target} <gtest/gtest.h> ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QRVN_UNITY_TESTS}
                                             UNITY_BUILD_BATCH_SIZE 8)
endfunction()
