# pelmoran_desktop_entry(TEMPLATE OUTPUT PROGRAM) writes the desktop entry that starts PROGRAM, an
# absolute path, when the build is configured.
function(pelmoran_desktop_entry template output program)
  # Quoted as the Desktop Entry rules ask: inside quotes '"', '`', '$' and '\' take a backslash,
  # and the file format doubles every backslash once more; a lone '%' would start a field code.
  string(REPLACE "\\" "\\\\\\\\" program "${program}")
  foreach(special "\"" "`" "$")
    string(REPLACE "${special}" "\\\\${special}" program "${program}")
  endforeach()
  string(REPLACE "%" "%%" program "${program}")
  set(PELMORAN_EXEC "\"${program}\"")
  set(PELMORAN_NAME "Pelmoran")
  set(PELMORAN_DESCRIPTION "Pelmoran desktop app: opens your own Pelmoran vault in a window")
  configure_file(${template} ${output} @ONLY)
endfunction()
