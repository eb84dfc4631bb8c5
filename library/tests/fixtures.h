// Small fixtures for the document reader tests: temporary folders and ZIP
// packages built in memory from inline parts.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace brindlemark::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bm-library-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    auto p = path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

using Parts = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive of the parts in the given order, deflated unless another
// method (ZIP_CM_STORE) is asked for.
inline std::string make_zip(const Parts& parts, int method = ZIP_CM_DEFLATE) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  zip_source_keep(src);
  for (const auto& [name, data] : parts) {
    // The parts outlive zip_close, which is when libzip reads them.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, method == ZIP_CM_STORE ? 0 : 9);
  }
  zip_close(za);
  std::string out;
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  out.resize(static_cast<size_t>(size));
  zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// Bijective base 26: column 0 is "A", 26 is "AA".
inline std::string column_name(uint64_t c) {
  std::string s;
  for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

// A workbook of one sheet, "S", in xl/worksheets/s.xml.
inline constexpr const char* kWorkbook = "<workbook><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>";
inline constexpr const char* kWorkbookRels =
    "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>";

inline void put_le32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One deflated entry whose header and directory claim `declared` bytes,
// whatever the data inflate to.
inline std::string zip_with_declared_size(const std::string& name, const std::string& data, uint32_t declared) {
  std::string zip = make_zip({{name, data}});
  put_le32(zip, 22, declared);  // local header
  size_t cd = zip.find("PK\x01\x02");
  put_le32(zip, cd + 24, declared);
  return zip;
}

// An entry written as given: deflated (method 8) or stored (method 0) data
// with the CRC and uncompressed size the headers claim.
struct RawEntry {
  std::string name, data;
  uint32_t crc = 0, declared = 0;
  uint16_t method = 8;
};
// Stored, with its true CRC and size.
inline RawEntry stored_entry(const std::string& name, const std::string& data) {
  const auto crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return RawEntry{name, data, crc, static_cast<uint32_t>(data.size()), 0};
}

inline std::string raw_zip(const std::vector<RawEntry>& entries) {
  auto le16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // What the local header and the central directory both say of an entry,
  // from the compression method to the name's length.
  auto entry_fields = [&](std::string& s, const RawEntry& e) {
    le16(s, e.method);
    le16(s, 0);
    le16(s, 0x21);
    le32(s, e.crc);
    le32(s, static_cast<uint32_t>(e.data.size()));
    le32(s, e.declared);
    le16(s, static_cast<uint16_t>(e.name.size()));
  };
  std::string z, cd;
  for (const RawEntry& e : entries) {
    const auto at = static_cast<uint32_t>(z.size());
    z += "PK\x03\x04";
    le16(z, 20);
    le16(z, 0);
    entry_fields(z, e);
    le16(z, 0);
    z += e.name;
    z += e.data;
    cd += "PK\x01\x02";
    le16(cd, 20);
    le16(cd, 20);
    le16(cd, 0);
    entry_fields(cd, e);
    le16(cd, 0);
    le16(cd, 0);
    le16(cd, 0);
    le16(cd, 0);
    le32(cd, 0);
    le32(cd, at);
    cd += e.name;
  }
  const auto cd_at = static_cast<uint32_t>(z.size());
  z += cd;
  z += "PK\x05\x06";
  le16(z, 0);
  le16(z, 0);
  le16(z, static_cast<uint16_t>(entries.size()));
  le16(z, static_cast<uint16_t>(entries.size()));
  le32(z, static_cast<uint32_t>(cd.size()));
  le32(z, cd_at);
  le16(z, 0);
  return z;
}

// A ZIP of one entry from raw deflate data, with the sizes and CRC given.
inline std::string raw_zip(const std::string& name, const std::string& deflated, uint32_t crc, uint32_t declared) {
  return raw_zip({RawEntry{name, deflated, crc, declared, 8}});
}

// Raw deflate data for `mib` MiB of the byte `fill`: one flushed block
// repeated (a full flush makes blocks independent), then an empty final
// block.
inline std::string deflated_repeat(size_t mib, char fill) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, fill), block(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
  zs.avail_in = static_cast<uInt>(zeros.size());
  zs.next_out = reinterpret_cast<Bytef*>(block.data());
  zs.avail_out = static_cast<uInt>(block.size());
  deflate(&zs, Z_FULL_FLUSH);
  block.resize(block.size() - zs.avail_out);
  std::string tail(64, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(tail.data());
  zs.avail_out = static_cast<uInt>(tail.size());
  deflate(&zs, Z_FINISH);
  tail.resize(tail.size() - zs.avail_out);
  deflateEnd(&zs);
  std::string out;
  for (size_t i = 0; i < mib; ++i) out += block;
  return out + tail;
}
inline std::string deflated_zeros(size_t mib) { return deflated_repeat(mib, '\0'); }

// The CRC-32 of `mib` MiB of the byte `fill`.
inline uint32_t repeated_crc(size_t mib, char fill) {
  const std::string block(1 << 20, fill);
  uLong crc = crc32(0, nullptr, 0);
  for (size_t i = 0; i < mib; ++i)
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  return static_cast<uint32_t>(crc);
}

// A deflated entry of `head`, then `block` `count` times, then `tail`, with
// its true CRC and size, made without holding the whole: each piece is
// flushed fully, which makes its deflated form independent of what came
// before, so the block is deflated once.
inline RawEntry repeated_entry(const std::string& name, const std::string& head, const std::string& block, size_t count,
                               const std::string& tail) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto piece = [&](const std::string& in, int flush) {
    std::string out(in.size() + in.size() / 100 + 256, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, flush);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  std::string data = piece(head, Z_FULL_FLUSH);
  const std::string deflated_block = piece(block, Z_FULL_FLUSH);
  for (size_t i = 0; i < count; ++i) data += deflated_block;
  data += piece(tail, Z_FINISH);
  deflateEnd(&zs);
  auto crc_of = [](uLong crc, const std::string& s) {
    return crc32(crc, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  uLong crc = crc_of(crc32(0, nullptr, 0), head);
  for (size_t i = 0; i < count; ++i) crc = crc_of(crc, block);
  crc = crc_of(crc, tail);
  const uint64_t size = head.size() + block.size() * count + tail.size();
  return RawEntry{name, std::move(data), static_cast<uint32_t>(crc), static_cast<uint32_t>(size), 8};
}

inline std::string core_props(const std::string& title) {
  return "<?xml version=\"1.0\"?><cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"><dc:title>" + title +
         "</dc:title></cp:coreProperties>";
}

}  // namespace brindlemark::testing
