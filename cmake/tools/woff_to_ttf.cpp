// Unpacks a WOFF 1.0 font into the plain TrueType/OpenType file it wraps,
// so the program embeds fonts that need no inflating when they are opened.
//
//   woff_to_ttf IN.woff OUT.ttf
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads four bytes, most significant first, with no bounds check, so callers must make sure at + 3
// lies inside the buffer.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "woff_to_ttf: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: woff_to_ttf IN.woff OUT.ttf");
  std::ifstream in(argv[1], std::ios::binary);
  // A file that cannot be opened yields an empty vector and so ends at the size test below.
  const std::vector<uint8_t> woff(std::istreambuf_iterator<char>(in), {});
  // The size test comes first because the reads of the 44-byte header need those bytes to exist.
  if (woff.size() < 44 || be32(woff, 0) != 0x774F4646) return fail(std::string(argv[1]) + " is not a WOFF file");
  const uint32_t flavor = be32(woff, 4);
  const uint16_t tables = be16(woff, 12);
  // Each directory entry takes 20 bytes; once this passes, the entry reads in the loop stay inside
  // the file.
  if (woff.size() < 44 + size_t(tables) * 20) return fail("the table directory is cut short");

  // Finds the largest power of two not above the table count, for the header's binary-search
  // fields. With 12 tables selector stops at 3, range is 16 << 3 = 128 and the last field is 192 -
  // 128 = 64.
  uint16_t selector = 0;
  while ((2u << selector) <= tables) ++selector;
  const uint16_t range = uint16_t(16u << selector);
  // Reserves the header and the 16-byte records up front, so table data can be appended while the
  // loop fills in the records.
  std::vector<uint8_t> out(12 + size_t(tables) * 16, 0);
  put32(out, 0, flavor);
  put16(out, 4, tables);
  put16(out, 6, range);
  put16(out, 8, selector);
  put16(out, 10, uint16_t(tables * 16 - range));
  for (uint16_t i = 0; i < tables; ++i) {
    const size_t entry = 44 + size_t(i) * 20;
    const uint32_t tag = be32(woff, entry), offset = be32(woff, entry + 4), packed = be32(woff, entry + 8),
                   length = be32(woff, entry + 12), checksum = be32(woff, entry + 16);
    // The sum is taken in 64 bits, since two large 32-bit values could wrap and pass the test.
    if (uint64_t(offset) + packed > woff.size() || packed > length) return fail("a table lies outside the file");
    const size_t at = out.size();
    out.resize(at + ((length + 3) & ~3u), 0);
    // Equal lengths mark a table stored as it is; a shorter packed length means zlib data.
    if (packed == length) {
      std::copy_n(woff.begin() + offset, length, out.begin() + at);
    } else {
      // Holds the room available going in and the bytes written coming out, so a stream that ends
      // early is caught by comparing it with length.
      uLongf size = length;
      if (uncompress(out.data() + at, &size, woff.data() + offset, packed) != Z_OK || size != length)
        return fail("a table does not inflate to its stated length");
    }
    const size_t record = 12 + size_t(i) * 16;
    put32(out, record, tag);
    put32(out, record + 4, checksum);
    put32(out, record + 8, uint32_t(at));
    put32(out, record + 12, length);
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return file ? 0 : fail(std::string("could not write ") + argv[2]);
}
