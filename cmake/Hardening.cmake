# What Debian's dpkg-buildflags gives a package (stack protector, fortified libc calls, control
# flow protection, read-only relocations bound at start, PIE), for the builds that ship: on by
# default in an optimised build without sanitizers. A packager's own _FORTIFY_SOURCE is kept.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT PELMORAN_SANITIZE
   AND NOT PELMORAN_FUZZ)
  set(pelmoran_harden_default ON)
else()
  set(pelmoran_harden_default OFF)
endif()
option(PELMORAN_HARDEN "Build with the hardening flags of a Debian package"
  ${pelmoran_harden_default})

if(PELMORAN_HARDEN)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  # With POSITION_INDEPENDENT_CODE on, executables are then linked as PIE too.
  check_pie_supported()
  add_compile_options(-fstack-protector-strong)
  # x86 only; other machines have their own branch protection, which their compiler's default
  # sets.
  check_cxx_compiler_flag(-fcf-protection pelmoran_has_cf_protection)
  if(pelmoran_has_cf_protection)
    add_compile_options(-fcf-protection)
  endif()
  # Fortification needs optimisation, and a compiler that defines it itself would warn of the
  # redefinition: undefined first, in the same option list so that the order holds.
  if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# Two builds of one source in different folders give the same files: no folder of the build
# machine in what is built (debug information, __FILE__). A debug build keeps them, for its
# debugger and its sanitizers' reports.
add_compile_options(
  "$<$<NOT:$<CONFIG:Debug>>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.;-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")
