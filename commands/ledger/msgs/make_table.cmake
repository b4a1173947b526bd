# Turns a gencat message file whose texts are written as C string bodies into the lines of a
# C array initializer: "N text" becomes  /* N */ "text",  ("$" lines are comments or the set).
# cmake -DIN=<file.msg> -DOUT=<file.inc> -P make_table.cmake
file(READ "${IN}" text)
# Each line behind the newline before it, so that a "$" inside a text (%1$s) is left alone.
string(PREPEND text "\n")
string(REGEX REPLACE "\n\\$[^\n]*" "" text "${text}")
string(REGEX REPLACE "\n([0-9]+) ([^\n]*)" "\n    /* \\1 */ \"\\2\"," text "${text}")
string(REGEX REPLACE "^\n" "" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
