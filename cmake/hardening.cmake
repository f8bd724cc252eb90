# Hardening of every program the build makes, as Debian builds its own
# packages (dpkg-buildflags with hardening=+all): position-independent
# executables, the stack protector, read-only relocations bound at start
# (RELRO with BIND_NOW) and checked string and memory functions
# (_FORTIFY_SOURCE=2); also stack-clash protection, which newer Debian
# releases add. `hardening-check` from devscripts checks the packaged binary.
# Control-flow protection (-fcf-protection) is left out: Debian 12's C start
# files and libprotobuf-lite.a carry no IBT/SHSTK marking, so the linker
# drops it from the program and the instructions would protect nothing.
#
# Build paths are mapped to fixed names ("." for the source tree, "build"
# for the build tree), so no file name of the build machine ends up in the
# program: two builds of one commit in different directories give the same
# bytes.
#
# The fuzz build (clang, libFuzzer) keeps its own flags. The sanitizer
# builds leave out _FORTIFY_SOURCE: its checked functions bypass the
# sanitizers' interceptors, which would then miss the faults they exist for.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT QUORVEL_BUILD_FUZZ)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection
    -Wformat -Werror=format-security -Wdate-time)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  if(QUORVEL_SANITIZE STREQUAL "")
    # Fortification needs the optimiser; a Debug build (-O0) has none.
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
endif()

# The build tree usually lies inside the source tree: the compiler tries the
# map given last first, so the build tree's comes second.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
