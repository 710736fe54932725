# Writes the manual page from its template, with the usage text and the
# version block exactly as the executable prints them.
#   cmake -DPROGRAM=EXE -DTEMPLATE=IN -DOUT=PAGE -DEPOCH=SECONDS -DVERSION=X.Y.Z -P manpage.cmake

# The output of PROGRAM FLAG as the lines of a no-fill block: backslashes and
# minus signs escaped, and each line led by \& (zero width), so that none is
# taken for a request and empty lines stay.
function(printed flag out)
  execute_process(COMMAND "${PROGRAM}" ${flag}
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} ${flag}: status ${rc}, stderr: ${err}")
  endif()
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "\n" "\n\\&" text "${text}")
  set(${out} "\\&${text}" PARENT_SCOPE)
endfunction()

printed(--help USAGE)
printed(--version VERSION_BLOCK)
set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
string(TIMESTAMP DATE "%Y-%m-%d" UTC)
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
