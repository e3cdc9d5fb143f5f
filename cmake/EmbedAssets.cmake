# pelmoran_embed(OUT_SOURCES FILE SYMBOL ...) turns each FILE as it stands into a generated source
# that defines SYMBOL and SYMBOL_size.
# pelmoran_embed_brotli(OUT_SOURCES FILE SYMBOL ...) does the same with each FILE compressed with
# Brotli at build time.
find_program(BROTLI_TOOL brotli REQUIRED)

function(pelmoran_embed_files out_sources compress)
  set(sources)
  set(args ${ARGN})
  list(LENGTH args count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} input)
    list(GET args ${j} symbol)
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
    set(commands)
    set(embedded ${input})
    if(compress)
      set(embedded ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.br)
      set(commands
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
        COMMAND ${BROTLI_TOOL} -f -q 11 -o ${embedded} ${input})
    endif()
    add_custom_command(
      OUTPUT ${generated}
      ${commands}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${embedded} -DOUTPUT=${generated} -DSYMBOL=${symbol}
              -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      VERBATIM)
    list(APPEND sources ${generated})
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
endfunction()

function(pelmoran_embed out_sources)
  pelmoran_embed_files(sources FALSE ${ARGN})
  set(${out_sources} ${sources} PARENT_SCOPE)
endfunction()

function(pelmoran_embed_brotli out_sources)
  pelmoran_embed_files(sources TRUE ${ARGN})
  set(${out_sources} ${sources} PARENT_SCOPE)
endfunction()
