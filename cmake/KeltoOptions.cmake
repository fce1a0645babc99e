# Warnings and sanitizers shared by every target of the project.
add_library(kelto_options INTERFACE)
target_compile_options(kelto_options INTERFACE -Wall -Wextra)
# In a batched (unity) build the sources are included into one unit, where g++ takes their
# file-local types for a header's and warns about every coroutine frame that holds one.
if(KELTO_UNITY)
  target_compile_options(kelto_options INTERFACE
                         $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
endif()
# clang with g++ 12's library in C++23 flags the library's own std::get_temporary_buffer (under
# std::stable_sort) as deprecated wherever a stable sort is instantiated; g++, which builds the
# Windows program, still reports the project's own uses of deprecated names.
target_compile_options(kelto_options INTERFACE
                       $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)

# Debug info compressed: it is most of what a native build writes (every test program holds a
# copy of the libraries'), and debuggers and the sanitizers' symbolisers read it as it is.
if(NOT WIN32)
  add_compile_options(-gz)
  add_link_options(-gz)
  # A faster linker than the default where the toolchain has one: these programs carry debug
  # info and sanitizer runtimes, and links are most of a build whose compiles come from the
  # cache. clang takes lld (its AddressSanitizer runtime makes gold warn at every link), g++
  # gold, which links in about 60% of the default's time.
  include(CheckLinkerFlag)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    check_linker_flag(CXX -fuse-ld=lld KELTO_HAS_LLD)
    if(KELTO_HAS_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    check_linker_flag(CXX -fuse-ld=gold KELTO_HAS_GOLD)
    if(KELTO_HAS_GOLD)
      add_link_options(-fuse-ld=gold)
    endif()
  endif()
endif()

if(KELTO_SANITIZE)
  # Three undefined-behaviour checks are left out: they instrument nearly every pointer use and
  # make up about half of the compile time of coroutine-heavy files. AddressSanitizer reports a
  # null dereference itself; byte fields are copied, never read through cast pointers, and the
  # targets are x86-64; the code makes no downcasts for the dynamic-type check to catch.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr,null,alignment
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KELTO_TSAN)
  # libstdc++ and Boost use fences that TSan cannot model; their warnings are not ours.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)

  # One compile of this build (a batch of sources, optimised, instrumented, with debug info)
  # takes 1.5 to 2 GB of memory and the heaviest about 3 GB, and Ninja runs two more jobs than
  # there are cores unless told otherwise: on a machine of 16 GB the kernel would end compiles.
  # Compiles and links share one Ninja pool with a job for each KELTO_TSAN_JOB_MIB of the memory
  # free when the build is configured; Ninja keeps to it whatever -j says.
  # -DKELTO_TSAN_JOBS=<n> sets the depth instead.
  set(KELTO_TSAN_JOB_MIB 2600)
  set(KELTO_TSAN_JOBS "" CACHE STRING
      "Compiles and links at once in the ThreadSanitizer build (empty: by the memory free)")
  if(KELTO_TSAN_JOBS)
    set(kelto_tsan_jobs ${KELTO_TSAN_JOBS})
    set(kelto_tsan_why "KELTO_TSAN_JOBS")
  else()
    cmake_host_system_information(RESULT kelto_free_mib QUERY AVAILABLE_PHYSICAL_MEMORY)
    math(EXPR kelto_tsan_jobs "${kelto_free_mib} / ${KELTO_TSAN_JOB_MIB}")
    if(kelto_tsan_jobs LESS 1)
      set(kelto_tsan_jobs 1)
    endif()
    set(kelto_tsan_why "${kelto_free_mib} MiB free, about ${KELTO_TSAN_JOB_MIB} MiB a job")
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS kelto_tsan=${kelto_tsan_jobs})
  set(CMAKE_JOB_POOL_COMPILE kelto_tsan)
  set(CMAKE_JOB_POOL_LINK kelto_tsan)
  message(STATUS "ThreadSanitizer build: at most ${kelto_tsan_jobs} compiles and links at once "
                 "(${kelto_tsan_why})")
endif()
if(KELTO_FUZZ)
  # Undefined behaviour ends the run as a crash does, so libFuzzer keeps the input that caused
  # it (crash-<hash>); a report that printed and carried on would leave nothing to replay.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # Target Windows 10 and keep <windows.h> lean.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  # Asio picks its thread, mutex and event types by whether <pthread.h> (pulled in by the
  # toolchain's <thread> and <mutex>) came before its own headers, so two translation units
  # could lay out and join the same thread pool differently: one joined threads through a
  # handle that was a pthread id, left them running, and hung a later join. Every unit uses
  # the pthread types.
  add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
  # Asio and Beast translation units exceed the default COFF section count.
  add_compile_options(-Wa,-mbig-obj)
  # The cross build is optimised (see cmake/mingw-w64.cmake), where g++ 12 reports
  # std::variant and std::expected members as maybe-uninitialized when they are not; the
  # native sanitizer build checks the real thing.
  target_compile_options(kelto_options INTERFACE -Wno-maybe-uninitialized)
  # Links support/src/win/thread_exit.cpp into every executable: without it, thread_local
  # objects are destroyed in freed memory when a thread ends.
  target_link_options(kelto_options INTERFACE -Wl,--undefined=kelto_thread_exit_order)
endif()
