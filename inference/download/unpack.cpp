/*
 * Copies one library out of downloaded ZIP archives and puts it in place once its length and
 * SHA-256 match the catalogue. The archives are tried in order, and the first that holds a
 * matching member decides the result, good or bad. Each piece goes through one buffer into a part
 * file and then into the hash. The rename comes last, so a half-written library does not appear
 * under the final name.
 */
#include "inference/download/unpack.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "inference/download/digest.h"
#include "inference/download/download.h"
#include "inference/download/place.h"
#include "inference/download/texts.h"

namespace brindlemark::download {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 262144;

// Discarding closes the archive without writing changes, and with it the descriptor that
// zip_fdopen took over.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* z) const { zip_fclose(z); }
};

// Writes all of `n` bytes, repeating interrupted and short writes; 0 or errno.
int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

// The first member, in central-directory order, whose last path component
// is `name`; none when the archive has no such member.
std::optional<zip_uint64_t> find_member(zip_t* z, std::string_view name) {
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* member = zip_get_name(z, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
    if (!member) continue;
    std::string_view m(member);
    // A member "build/bin/libx.so" is compared as "libx.so"; a name without a slash is compared
    // whole.
    if (const size_t slash = m.rfind('/'); slash != std::string_view::npos) m.remove_prefix(slash + 1);
    if (m == name) return zip_uint64_t(i);
  }
  return std::nullopt;
}

}  // namespace

ModelError unpack_error(std::string_view reader_description) {
  return ModelError::backend(texts::unpacking_failed(reader_description));
}

Result<void, ModelError> unpack_library(const fs::path& folder, std::span<const ModelFile> archives,
                                        const ModelFile& lib, const std::atomic<bool>& cancel,
                                        const std::function<void(std::string_view, uint64_t)>& unpacked) {
  const fs::path final_path = folder / std::string(lib.name);
  std::error_code ec;
  if (is_complete_file(final_path, lib.size)) return {};

  for (const ModelFile& archive : archives) {
    const fs::path apath = folder / std::string(archive.name);
    // An archive that cannot be opened ends the search with an error, whereas one that merely
    // lacks the member is passed over.
    const int afd = ::open(apath.c_str(), O_RDONLY | O_CLOEXEC);
    if (afd < 0) return Err(io_error(errno));
    int zerr = 0;
    // On success the archive owns the descriptor; on failure it is still ours, which is why the
    // failure branch closes it.
    std::unique_ptr<zip_t, ZipCloser> z(zip_fdopen(afd, ZIP_RDONLY, &zerr));
    if (!z) {
      ::close(afd);
      zip_error_t e;
      zip_error_init_with_code(&e, zerr);
      ModelError err = unpack_error(zip_error_strerror(&e));
      zip_error_fini(&e);
      return Err(std::move(err));
    }
    const std::optional<zip_uint64_t> index = find_member(z.get(), lib.name);
    if (!index) continue;

    std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(z.get(), *index, 0));
    if (!member) return Err(unpack_error(zip_strerror(z.get())));
    const fs::path part = part_path(final_path);
    int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return Err(io_error(errno));
    // Used on the error and cancel paths while the part file is open: closes it, then removes it.
    auto drop = [&] {
      if (out >= 0) ::close(out);
      out = -1;
      std::error_code ignored;
      fs::remove(part, ignored);
    };
    Hasher sha;
    uint64_t written = 0;
    std::vector<char> buf(kPiece);
    for (;;) {
      if (cancel.load()) {
        drop();
        return Err(cancellation_error());
      }
      const zip_int64_t r = zip_fread(member.get(), buf.data(), buf.size());
      if (r < 0) {
        ModelError err = ModelError::io(zip_file_strerror(member.get()));
        drop();
        return Err(std::move(err));
      }
      if (r == 0) break;
      // A member longer than the catalogue says is refused as soon as it
      // passes the size, not after it has filled the disk.
      if (written + uint64_t(r) > lib.size) {
        // Counting the piece without writing it makes the length check below fail: with a size of
        // 300000, pieces of 262144 and 100000 give 362144.
        written += uint64_t(r);
        break;
      }
      if (int e = write_all(out, buf.data(), size_t(r))) {
        drop();
        return Err(io_error(e));
      }
      sha.update(buf.data(), size_t(r));
      written += uint64_t(r);
      if (unpacked) unpacked(lib.name, written);
    }
    // The data must reach the disk before the rename makes it visible. A wrong length skips this,
    // since that file is removed anyway.
    if (written == lib.size && ::fsync(out) != 0) {
      const int e = errno;
      drop();
      return Err(io_error(e));
    }
    ::close(out);
    out = -1;
    // For a member that ran too long, this digest covers just the pieces written before the one
    // that passed the size.
    const std::string got = sha.hex();
    if (written != lib.size || got != lib.sha256) {
      fs::remove(part, ec);
      return Err(ModelError::backend(texts::failed_verification(lib.name, "SHA-256", got, lib.sha256)));
    }
    return rename_into_place(part, final_path);
  }
  return Err(ModelError::backend(texts::not_in_download(lib.name)));
}

}  // namespace brindlemark::download
