# The documents' tests: each page's examples, references and tables are checked against the
# program, so that a change to the program that a page describes fails here until the page says
# what the program now does. Python from Debian (scripts/install-deps.sh installs it).
find_program(VYR_PYTHON3 python3 HINTS /usr/bin REQUIRED)

foreach(page docs/content-format.md)
  string(REGEX REPLACE "^docs/(.*)\\.md$" "\\1" page_name ${page})
  add_test(NAME docs_examples_${page_name}
    COMMAND ${VYR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_doc_examples.py
            $<TARGET_FILE:vyrkeep> ${PROJECT_SOURCE_DIR}/${page} ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs_examples_${page_name} PROPERTIES LABELS "docs;cli")
endforeach()

# docs/cli.md, the manual page made from it and the bash completion, against `vyrkeep --help`.
add_test(NAME docs_cli_reference
  COMMAND ${VYR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_cli_reference.py
          $<TARGET_FILE:vyrkeep> ${PROJECT_SOURCE_DIR}/docs/cli.md ${PROJECT_BINARY_DIR}/vyrkeep.1
          ${PROJECT_SOURCE_DIR}/resources/vyrkeep.bash-completion
          ${PROJECT_SOURCE_DIR}/scripts/man-page.py)
set_tests_properties(docs_cli_reference PROPERTIES LABELS "docs;cli")

# The tables of log lines of the user guide against the texts of the program.
add_test(NAME docs_log_lines
  COMMAND ${VYR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_log_lines.py
          ${PROJECT_SOURCE_DIR}/docs/user-guide.md ${PROJECT_SOURCE_DIR}/src)
set_tests_properties(docs_log_lines PROPERTIES LABELS docs)

# What docs/client-protocol.md tells the app's developers, asked of a running vyrkeep dev.
add_test(NAME docs_client_protocol
  COMMAND ${VYR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_client_protocol.py
          $<TARGET_FILE:vyrkeep> ${PROJECT_SOURCE_DIR})
set_tests_properties(docs_client_protocol PROPERTIES LABELS "docs;cli" TIMEOUT 120)

# `cmake --install` into a prefix of its own: `man vyrkeep` finds the page, and bash completes.
add_test(NAME docs_install
  COMMAND ${VYR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_install.py ${PROJECT_BINARY_DIR})
set_tests_properties(docs_install PROPERTIES LABELS docs)

# docs/architecture.md against the source tree: every file of src/ in the layout table, the
# files of the threads table, and the build session's call order.
add_test(NAME docs_architecture
  COMMAND ${VYR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_architecture.py
          ${PROJECT_SOURCE_DIR}/docs/architecture.md ${PROJECT_SOURCE_DIR})
set_tests_properties(docs_architecture PROPERTIES LABELS docs)

# The README's size and quick start, and every link between the documents.
add_test(NAME docs_links
  COMMAND ${VYR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_readme.py ${PROJECT_SOURCE_DIR})
set_tests_properties(docs_links PROPERTIES LABELS docs)
