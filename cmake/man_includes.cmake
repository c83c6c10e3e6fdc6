# Writes a manual page's Markdown: SOURCE with each line
#   <!-- include PAGE from "HEADING" to "HEADING" -->
# replaced by the lines of DOCS/PAGE from the first heading up to the
# second, their "## " headings made the page's sections ("# ", in
# capitals).
#   cmake -DSOURCE=page.md -DDOCS=dir -DOUTPUT=file -P man_includes.cmake

file(READ ${SOURCE} source)
set(result "${source}")
string(REGEX MATCHALL "<!-- include [^ ]+ from \"[^\"]+\" to \"[^\"]+\" -->" markers "${source}")
foreach(marker IN LISTS markers)
  string(REGEX MATCH "<!-- include ([^ ]+) from \"([^\"]+)\" to \"([^\"]+)\" -->" _ "${marker}")
  set(page ${DOCS}/${CMAKE_MATCH_1})
  set(from "${CMAKE_MATCH_2}")
  set(to "${CMAKE_MATCH_3}")
  file(READ ${page} text)
  string(FIND "${text}" "\n${from}\n" start)
  string(FIND "${text}" "\n${to}\n" end)
  if(start EQUAL -1 OR end EQUAL -1 OR end LESS start)
    message(FATAL_ERROR "${page} has no part from '${from}' to '${to}'")
  endif()
  math(EXPR length "${end} - ${start}")
  string(SUBSTRING "${text}" ${start} ${length} part)
  # Sections of a manual page are written in capitals.
  string(REGEX MATCHALL "\n## [^\n]+" headings "${part}")
  foreach(heading IN LISTS headings)
    string(SUBSTRING "${heading}" 4 -1 title)
    string(TOUPPER "${title}" title)
    string(REPLACE "${heading}" "\n# ${title}" part "${part}")
  endforeach()
  string(REPLACE "${marker}" "${part}" result "${result}")
endforeach()
file(WRITE ${OUTPUT} "${result}")
