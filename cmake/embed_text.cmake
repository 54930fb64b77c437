# Writes a C++ file that holds a text file's bytes as a std::string_view, so that a file
# kept as itself in the tree (where its own tools can read it) is part of the program.
#
#   cmake -DIN=file -DOUT=file.cpp -DNAMESPACE=tavik::x -DNAME=kText -P embed_text.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}"
     "// Generated at build time from ${IN}.\n"
     "#include <string_view>\n"
     "namespace ${NAMESPACE} {\n"
     "extern const std::string_view ${NAME};\n"
     "namespace { constexpr char ${NAME}_bytes[] = {${bytes}}; }\n"
     "const std::string_view ${NAME}(${NAME}_bytes, sizeof ${NAME}_bytes);\n"
     "}\n")
