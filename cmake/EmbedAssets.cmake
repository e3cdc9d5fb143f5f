# pelmoran_embed_brotli(OUT_SOURCES FILE SYMBOL ...) compresses each FILE with Brotli at build time
# and turns it into a generated source that defines SYMBOL and SYMBOL_size.
find_program(BROTLI_TOOL brotli REQUIRED)

function(pelmoran_embed_brotli out_sources)
  set(sources)
  set(args ${ARGN})
  list(LENGTH args count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} input)
    list(GET args ${j} symbol)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.br)
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
    add_custom_command(
      OUTPUT ${generated}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
      COMMAND ${BROTLI_TOOL} -f -q 11 -o ${compressed} ${input}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${compressed} -DOUTPUT=${generated} -DSYMBOL=${symbol}
              -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      VERBATIM)
    list(APPEND sources ${generated})
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
endfunction()
