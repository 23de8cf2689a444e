# Runs a benchmark program once with --smoke and checks that it ends well
# and prints its whole table: every line of EXPECTED, in order and no more,
# where `#` stands for a number (1e+04 too), `*` for any text and a run of spaces for
# one or more (the columns' widths follow the figures).
#
#   cmake "-DPROGRAM=[emulator;]program" -DEXPECTED=file -P check_smoke.cmake
cmake_minimum_required(VERSION 3.25)
# Into a file, not a pipe: a Wine server that the program starts keeps a
# pipe open long after the program has ended. The figures' file is named
# relative to the working folder, which a Windows program under Wine finds
# as well.
get_filename_component(name ${EXPECTED} NAME_WE)
set(output_file ${name}.smoke.txt)
set(summary_file ${name}.smoke.tsv)
file(REMOVE ${summary_file})
execute_process(COMMAND ${PROGRAM} --smoke --rounds 3 --summary ${summary_file}
  RESULT_VARIABLE rc OUTPUT_FILE ${output_file} ERROR_FILE ${output_file})
file(READ ${output_file} out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --smoke failed (${rc}):\n${out}")
endif()

# The figures for scripts/bench_table.py: what ran, then a name and five
# numbers a line.
if(NOT EXISTS ${summary_file})
  message(FATAL_ERROR "no ${summary_file}:\n${out}")
endif()
file(STRINGS ${summary_file} figures)
list(POP_FRONT figures toolchain rounds round_ms)
if(NOT toolchain MATCHES "^toolchain\t." OR NOT rounds STREQUAL "rounds\t3" OR NOT round_ms MATCHES "^round ms\t[0-9]+$")
  message(FATAL_ERROR "${summary_file} does not begin with what ran:\n${toolchain}\n${rounds}\n${round_ms}")
endif()
list(LENGTH figures count)
if(count EQUAL 0)
  message(FATAL_ERROR "${summary_file} holds no figures")
endif()
foreach(figure IN LISTS figures)
  if(NOT figure MATCHES "^[^\t]+(\t[-+0-9.e]+)(\t[-+0-9.e]+)(\t[-+0-9.e]+)(\t[-+0-9.e]+)(\t[-+0-9.e]+)$")
    message(FATAL_ERROR "${summary_file}: not a figure:\n  ${figure}")
  endif()
endforeach()
string(REPLACE "\r\n" "\n" out "${out}")
file(READ ${EXPECTED} expected)

# Lines are taken off the front of the texts one by one, never split into
# lists, whose separator the table's text holds.
set(rest "${out}")
set(number 0)
while(NOT expected STREQUAL "")
  math(EXPR number "${number} + 1")
  string(FIND "${expected}" "\n" end)
  string(SUBSTRING "${expected}" 0 ${end} pattern)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${expected}" ${end} -1 expected)
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "line ${number} is missing:\n  ${pattern}\nwhole output:\n${out}")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} line)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" ${end} -1 rest)

  string(REGEX REPLACE "([][.+?^$()|\\\\])" "\\\\\\1" regex "${pattern}")
  string(REPLACE "*" "[^\n]*" regex "${regex}")
  string(REPLACE "#" "[-+0-9.e]+" regex "${regex}")
  string(REGEX REPLACE " +" " +" regex "${regex}")
  if(NOT line MATCHES "^${regex}$")
    message(FATAL_ERROR "line ${number} is\n  ${line}\nwhere\n  ${pattern}\nwas expected; whole output:\n${out}")
  endif()
endwhile()
if(NOT rest STREQUAL "")
  message(FATAL_ERROR "more lines than expected:\n${rest}")
endif()
