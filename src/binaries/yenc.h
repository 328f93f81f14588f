// yEnc data: every byte b stands for b - 42, and "=" followed by e for
// e - 106 (both modulo 256).
//
// Both forms decode one piece of a data line, given without its line end, and
// agree byte for byte. `escape` carries a "=" that ended the previous piece
// into this one; it is left set when this piece ends in "=". out must hold
// in.size() bytes; the result is the number of bytes written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

size_t YencDecode(std::string_view in, uint8_t* out, bool& escape);
size_t YencDecodeBytewise(std::string_view in, uint8_t* out, bool& escape);
