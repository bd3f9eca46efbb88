# Writes a C++ unit that holds the tile bitmaps of vornik as byte arrays and registers them
# as bitmap resources 101 and 102 of the module they are linked into (Linux; on Windows
# windres puts them into the DLL from vornik.rc).
# Run as: cmake -DOUT=<file.cpp> -DMSG=<msg_tile.bmp> -DCARD=<card_tile.bmp> -P embed_bitmaps.cmake
function(hex_array file var out)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR bytes "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" body "${body}")
  set(${out} "const BYTE ${var}[${bytes}] = {\n${body}\n};\n" PARENT_SCOPE)
endfunction()
hex_array(${MSG} kMessageTileBitmap a)
hex_array(${CARD} kCardTileBitmap b)
file(WRITE ${OUT}.tmp "// Generated from resources/*.bmp by resources/embed_bitmaps.cmake; do not edit.
#include \"os/bitmap.h\"

namespace {
${a}${b}
int Anchor() { return 0; }

struct Register {
  Register() {
    HINSTANCE module = os::ModuleOfAddress(reinterpret_cast<const void*>(&Anchor));
    os::RegisterBitmapResource(module, 101, kMessageTileBitmap, sizeof kMessageTileBitmap);
    os::RegisterBitmapResource(module, 102, kCardTileBitmap, sizeof kCardTileBitmap);
  }
} const registerOnLoad;
}  // namespace
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
