# Run as `cmake -DINPUT=… -DOUTPUT=… -DSYMBOL=… -P EmbedFile.cmake`: writes a C++ source that
# holds the input file's bytes as `extern const unsigned char SYMBOL[]` and its size as
# `extern const size_t SYMBOL_size`, so the program carries the file without reading it at run time.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Lines of 32 bytes (160 characters) keep the generated file readable in an editor.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace vorel::embedded {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const size_t ${SYMBOL}_size;\n"
  "const unsigned char ${SYMBOL}[] = {\n${bytes}\n};\n"
  "const size_t ${SYMBOL}_size = ${size};\n"
  "}  // namespace vorel::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
