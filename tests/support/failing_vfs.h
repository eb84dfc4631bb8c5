// A SQLite file layer over the system's own whose writes can be refused on
// demand, as a full disk refuses them: a database on it reads as usual,
// and every write to its files fails with SQLITE_FULL while `fail` is set.
//
//   FailingVfs vfs;                       // registered as "failing"
//   Store::open("file:/tmp/x.sqlite?vfs=failing");
//   vfs.fail = true;                      // the disk is full from now on
//   vfs.fail_shm = true;                  // ... also for the shared-memory file
//   vfs.fill_after_syncs = vfs.syncs + 1; // full once the next commit is in
//
// A full disk refuses the shared-memory file of the write-ahead log first
// (SQLITE_IOERR_SHMSIZE): with `fail_shm` a file whose log is not open yet
// can then be neither read nor written the usual way.
//
// With `as_default` every connection opened while it lives uses it (a
// program that opens its database by file name).
//
// With `read_rate` its reads take the time a slow disk gives them: each
// sleeps for its size at that many bytes a second (a page of 4 KiB at
// 1 MB/s, a spinning disk's random reads or a home folder on the network:
// 4 ms), and none goes through a memory map.
//
//   FailingVfs vfs(true);
//   vfs.read_rate = 1e6;                  // 1 MB/s
//   uint64_t read = vfs.bytes_read;
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace brindlemark::testing {

class FailingVfs {
 public:
  static inline std::atomic<bool> fail{false};
  static inline std::atomic<bool> fail_shm{false};
  // Syncs of every file so far (a commit syncs the log once), and the count
  // after which the disk fills by itself (none while 0): a commit gets in,
  // the next does not.
  static inline std::atomic<int> syncs{0};
  static inline std::atomic<int> fill_after_syncs{0};
  static inline std::atomic<double> read_rate{0};
  static inline std::atomic<uint64_t> bytes_read{0};

  explicit FailingVfs(bool as_default = false) {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "failing";
    vfs_.szOsFile = base_->szOsFile + int(sizeof(Header));
    vfs_.pAppData = base_;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, as_default ? 1 : 0);
    fail = false;
    syncs = 0;
    fill_after_syncs = 0;
    read_rate = 0;
    bytes_read = 0;
  }
  ~FailingVfs() {
    fail = false;
    fail_shm = false;
    read_rate = 0;
    sqlite3_vfs_unregister(&vfs_);
  }
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

 private:
  // Our file: the methods' table, then the system layer's own file.
  struct Header {
    sqlite3_file self;
    sqlite3_io_methods methods;
    const sqlite3_io_methods* base_methods;
  };
  static sqlite3_file* inner(sqlite3_file* f) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(Header));
  }
  static Header* header(sqlite3_file* f) { return reinterpret_cast<Header*>(f); }

  static int write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    if (fail) return SQLITE_FULL;
    return header(f)->base_methods->xWrite(inner(f), data, n, offset);
  }
  static int close(sqlite3_file* f) { return header(f)->base_methods->xClose(inner(f)); }
  static int read(sqlite3_file* f, void* data, int n, sqlite3_int64 offset) {
    if (const double rate = read_rate; rate > 0 && n > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(double(n) / rate));
    bytes_read += uint64_t(std::max(n, 0));
    return header(f)->base_methods->xRead(inner(f), data, n, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (fail) return SQLITE_FULL;
    return header(f)->base_methods->xTruncate(inner(f), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    const int rc = header(f)->base_methods->xSync(inner(f), flags);
    if (++syncs == fill_after_syncs) fail = true;
    return rc;
  }
  static int size(sqlite3_file* f, sqlite3_int64* out) { return header(f)->base_methods->xFileSize(inner(f), out); }
  static int lock(sqlite3_file* f, int l) { return header(f)->base_methods->xLock(inner(f), l); }
  static int unlock(sqlite3_file* f, int l) { return header(f)->base_methods->xUnlock(inner(f), l); }
  static int check(sqlite3_file* f, int* out) { return header(f)->base_methods->xCheckReservedLock(inner(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) {
    return header(f)->base_methods->xFileControl(inner(f), op, arg);
  }
  static int sector(sqlite3_file* f) { return header(f)->base_methods->xSectorSize(inner(f)); }
  static int device(sqlite3_file* f) { return header(f)->base_methods->xDeviceCharacteristics(inner(f)); }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    if (fail_shm) return SQLITE_IOERR_SHMSIZE;
    return header(f)->base_methods->xShmMap(inner(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return header(f)->base_methods->xShmLock(inner(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { header(f)->base_methods->xShmBarrier(inner(f)); }
  static int shm_unmap(sqlite3_file* f, int del) { return header(f)->base_methods->xShmUnmap(inner(f), del); }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
    if (read_rate > 0) {
      *out = nullptr;  // no map: the page is read
      return SQLITE_OK;
    }
    return header(f)->base_methods->xFetch(inner(f), offset, n, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    if (!p) return SQLITE_OK;
    return header(f)->base_methods->xUnfetch(inner(f), offset, p);
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    Header* h = header(f);
    std::memset(h, 0, sizeof(Header));
    const int rc = base->xOpen(base, name, inner(f), flags, out_flags);
    if (rc != SQLITE_OK || !inner(f)->pMethods) return rc;
    h->base_methods = inner(f)->pMethods;
    h->methods = *h->base_methods;
    h->methods.xClose = &close;
    h->methods.xRead = &read;
    h->methods.xWrite = &write;
    h->methods.xTruncate = &truncate;
    h->methods.xSync = &sync;
    h->methods.xFileSize = &size;
    h->methods.xLock = &lock;
    h->methods.xUnlock = &unlock;
    h->methods.xCheckReservedLock = &check;
    h->methods.xFileControl = &control;
    h->methods.xSectorSize = &sector;
    h->methods.xDeviceCharacteristics = &device;
    if (h->base_methods->iVersion >= 2) {
      h->methods.xShmMap = &shm_map;
      h->methods.xShmLock = &shm_lock;
      h->methods.xShmBarrier = &shm_barrier;
      h->methods.xShmUnmap = &shm_unmap;
    }
    if (h->base_methods->iVersion >= 3) {
      h->methods.xFetch = &fetch;
      h->methods.xUnfetch = &unfetch;
    }
    h->self.pMethods = &h->methods;
    return rc;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};

}  // namespace brindlemark::testing
