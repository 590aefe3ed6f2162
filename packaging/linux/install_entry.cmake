# Run by `cmake --install`: installs the desktop entry with Exec naming the executable under
# the prefix of this install, so a launcher works wherever the program went, on PATH or not.
# DESTDIR only stages the files and stays out of the entry; file(INSTALL) adds it to the path.
# In: CVW_ENTRY_SOURCE, CVW_ENTRY_STAGING (a folder of the build tree), CVW_ENTRY_DESTINATION and
# CVW_ENTRY_PROGRAM (both relative to the prefix).
set(program "${CMAKE_INSTALL_PREFIX}/${CVW_ENTRY_PROGRAM}")
if(program MATCHES "[\r\n]")
  message(FATAL_ERROR "The install prefix \"${CMAKE_INSTALL_PREFIX}\" holds a line break, which a desktop entry cannot carry.")
endif()

# The Exec key's own quoting: an argument with a reserved character goes in double quotes, where
# " ` $ and \ take a backslash; % is written %%. Then the string escape doubles every backslash.
string(REPLACE "%" "%%" exec "${program}")
if(exec MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")

file(READ "${CVW_ENTRY_SOURCE}" entry)
string(FIND "${entry}" "\nExec=" at)
if(at LESS 0)
  message(FATAL_ERROR "${CVW_ENTRY_SOURCE} has no Exec line.")
endif()
math(EXPR value_at "${at} + 6")
string(SUBSTRING "${entry}" 0 ${value_at} head)
string(SUBSTRING "${entry}" ${value_at} -1 rest)
string(FIND "${rest}" "\n" line_end)
string(SUBSTRING "${rest}" ${line_end} -1 tail)

# One staged copy per prefix, so two installs to different prefixes never share one.
string(MD5 tag "${CMAKE_INSTALL_PREFIX}")
get_filename_component(name "${CVW_ENTRY_SOURCE}" NAME)
set(staged "${CVW_ENTRY_STAGING}/${tag}/${name}")
file(WRITE "${staged}" "${head}${exec}${tail}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${CVW_ENTRY_DESTINATION}" TYPE FILE FILES "${staged}")
