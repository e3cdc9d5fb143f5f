# Run by `cmake --install`: writes the desktop entry with the installed program's absolute path,
# which only the install step knows (the prefix may be given on its command line).
# In: PELMORAN_ENTRY_TEMPLATE, PELMORAN_ENTRY_BUILT, PELMORAN_BINDIR, PELMORAN_DATADIR,
#     PELMORAN_NAME, PELMORAN_DESCRIPTION.
set(program "${CMAKE_INSTALL_PREFIX}/${PELMORAN_BINDIR}/pelmoran-desktop")
# Quoted as the Desktop Entry rules ask: inside quotes '"', '`', '$' and '\' take a backslash, and
# the file format doubles every backslash once more; a lone '%' would start a field code.
string(REPLACE "\\" "\\\\\\\\" program "${program}")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\\\${special}" program "${program}")
endforeach()
string(REPLACE "%" "%%" program "${program}")
set(PELMORAN_EXEC "\"${program}\"")
configure_file("${PELMORAN_ENTRY_TEMPLATE}" "${PELMORAN_ENTRY_BUILT}" @ONLY)
file(INSTALL "${PELMORAN_ENTRY_BUILT}"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/${PELMORAN_DATADIR}/applications")
