#include "app/store/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/platform/files.hpp"
#include "core/crypto/secret.hpp"

namespace qv::db {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr std::size_t kPlace = 8;

std::mutex fault_mutex;
SaveFault fault_hook;

void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}
std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

Bytes header_of(const ImageId& image) {
  Bytes h(kJournalHeaderSize);
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  std::memcpy(h.data() + sizeof kMagic, image.data(), image.size());
  return h;
}

// SQLite's AUTOINCREMENT counters, encoded as a record holds them.
Bytes read_counters(sqlite3* db) {
  Bytes out;
  sqlite3_stmt* st = nullptr;
  // Missing until the first AUTOINCREMENT table exists: then there is nothing to count.
  if (sqlite3_prepare_v2(db, "SELECT name, seq FROM sqlite_sequence ORDER BY name", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* name = sqlite3_column_text(st, 0);
    const int n = sqlite3_column_bytes(st, 0);
    if (!name || n > 255) continue;
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), name, name + n);
    std::uint8_t v[8];
    put_u64(v, static_cast<std::uint64_t>(sqlite3_column_int64(st, 1)));
    out.insert(out.end(), v, v + 8);
  }
  sqlite3_finalize(st);
  return out;
}

// Calls `each` with the name and value of every counter a record holds; false when they do
// not read, or when `each` says so.
template <class Each>
bool for_each_counter(std::span<const std::uint8_t> in, Each each) {
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t n = in[at];
    if (in.size() - at < 1 + n + 8) return false;
    const std::string_view name(reinterpret_cast<const char*>(in.data() + at + 1), n);
    if (!each(name, static_cast<sqlite3_int64>(get_u64(in.data() + at + 1 + n)))) return false;
    at += 1 + n + 8;
  }
  return true;
}

bool counters_read(std::span<const std::uint8_t> in) {
  return for_each_counter(in, [](std::string_view, sqlite3_int64) { return true; });
}

// Sets the counters a record holds; false when they do not read or cannot be set.
bool apply_counters(sqlite3* db, std::span<const std::uint8_t> in) {
  return for_each_counter(in, [db](std::string_view name, sqlite3_int64 seq) {
    for (const char* sql : {"UPDATE sqlite_sequence SET seq=?2 WHERE name=?1",
                            "INSERT INTO sqlite_sequence(name, seq) VALUES(?1, ?2)"}) {
      sqlite3_stmt* st = nullptr;
      const bool done =
          sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT) ==
              SQLITE_OK &&
          sqlite3_bind_int64(st, 2, seq) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
      sqlite3_finalize(st);
      if (!done) return false;
      if (sqlite3_changes(db) > 0) return true;
    }
    return false;
  });
}

// A replayed change that meets anything but the state it was recorded against is not ours
// to reconcile: the replay stops there.
int abort_on_conflict(void*, int, sqlite3_changeset_iter*) {
  return SQLITE_CHANGESET_ABORT;
}

// Written a page at a time: the page cache keeps what one write fills as one unit, and a
// later record written into a big unit would have all of it written out again.
JournalResult<void> write_all(int fd, std::span<const std::uint8_t> data, std::uint64_t at) {
  constexpr std::size_t kPage = 4096;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min(data.size() - done, kPage - (at + done) % kPage);
    ssize_t n = ::pwrite(fd, data.data() + done, piece, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(platform::os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

ImageId image_id_of(std::span<const std::uint8_t> sealed) {
  ImageId id{};
  std::memcpy(id.data(), sealed.data(), 12);
  std::memcpy(id.data() + 12, sealed.data() + sealed.size() - 16, 16);
  return id;
}

// ---- ChangeRecorder

std::optional<ChangeRecorder> ChangeRecorder::attach(sqlite::Connection& connection) {
  sqlite3_session* s = nullptr;
  if (sqlite3session_create(connection.get(), "main", &s) != SQLITE_OK) return std::nullopt;
  // Every table with a primary key; SQLite's AUTOINCREMENT counters (sqlite_sequence) have
  // none and go into each record on their own.
  if (sqlite3session_attach(s, nullptr) != SQLITE_OK) {
    sqlite3session_delete(s);
    return std::nullopt;
  }
  ChangeRecorder r(connection.get(), s);
  r.counters_ = read_counters(connection.get());
  return r;
}

ChangeRecorder& ChangeRecorder::operator=(ChangeRecorder&& o) noexcept {
  if (this != &o) {
    if (session_) sqlite3session_delete(session_);
    db_ = o.db_;
    session_ = o.session_;
    counters_ = std::move(o.counters_);
    o.session_ = nullptr;
  }
  return *this;
}

ChangeRecorder::~ChangeRecorder() {
  if (session_) sqlite3session_delete(session_);
}

bool ChangeRecorder::empty() const {
  return session_ && sqlite3session_isempty(session_) && read_counters(db_) == counters_;
}

JournalResult<void> ChangeRecorder::restart() {
  if (session_) sqlite3session_delete(session_);
  session_ = nullptr;
  if (sqlite3session_create(db_, "main", &session_) != SQLITE_OK ||
      sqlite3session_attach(session_, nullptr) != SQLITE_OK) {
    if (session_) sqlite3session_delete(session_);
    session_ = nullptr;
    return err(std::string("变更记录无法开始"));
  }
  counters_ = read_counters(db_);
  return {};
}

JournalResult<Bytes> ChangeRecorder::take() {
  if (!session_) return err(std::string("变更记录无法开始"));
  const Bytes counters = read_counters(db_);
  if (sqlite3session_isempty(session_) && counters == counters_) return Bytes{};
  int n = 0;
  void* p = nullptr;
  int rc = sqlite3session_isempty(session_) ? SQLITE_OK
                                             : sqlite3session_patchset(session_, &n, &p);
  if (rc != SQLITE_OK) {
    if (p) OPENSSL_cleanse(p, static_cast<std::size_t>(n));
    sqlite3_free(p);
    (void)restart();
    return err(std::string("变更记录失败：") + sqlite3_errstr(rc));
  }
  const auto len = static_cast<std::uint32_t>(n);
  // Sized once: a buffer that grew would leave plain changes behind in the one it replaced.
  Bytes out;
  out.reserve(4 + len + counters.size());
  out.assign({static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
              static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)});
  const auto* b = static_cast<std::uint8_t*>(p);
  if (n > 0) out.insert(out.end(), b, b + n);
  if (p) OPENSSL_cleanse(p, static_cast<std::size_t>(n));
  sqlite3_free(p);
  out.insert(out.end(), counters.begin(), counters.end());
  TRY_VOID(restart());
  return out;
}

// ---- Records and replay

JournalResult<Bytes> journal_record(KeyView key, const ImageId& image, std::uint64_t place,
                                    std::span<const std::uint8_t> changes) {
  Bytes plain(image.size() + kPlace + changes.size());
  std::memcpy(plain.data(), image.data(), image.size());
  put_u64(plain.data() + image.size(), place);
  if (!changes.empty())
    std::memcpy(plain.data() + image.size() + kPlace, changes.data(), changes.size());
  auto sealed = seal_bytes(key, plain);
  wipe(plain);
  if (!sealed) return err(std::move(sealed).error());
  if (sealed->size() > std::numeric_limits<std::uint32_t>::max())
    return err(std::string("变更记录过大"));
  const auto len = static_cast<std::uint32_t>(sealed->size());
  Bytes record{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
               static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  record.insert(record.end(), sealed->begin(), sealed->end());
  return record;
}

JournalResult<Replay> replay_journal(sqlite::Connection& connection,
                                     const std::filesystem::path& path, const ImageId& image,
                                     KeyView key) {
  Replay out;
  if (!TRY(platform::path_exists(path))) return out;
  const Bytes file = TRY(platform::read_file(path));
  out.file_size = file.size();
  const Bytes header = header_of(image);
  if (file.size() < header.size() || std::memcmp(file.data(), header.data(), header.size()) != 0)
    return out;  // written for an earlier image: that image holds all of it

  auto zeros_from = [&](std::size_t from) {
    return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(std::min(from, file.size())),
                       file.end(), [](std::uint8_t b) { return b == 0; });
  };

  // First every record that opens, in place, with changes that read; their patchsets one
  // after the other make one patchset, applied at once.
  struct Piece {
    std::size_t patch_at, patch_len;        // in `patches`
    std::size_t counters_at, counters_len;  // in `counters`
    std::size_t file_end;                   // where the record ends in the file
  };
  std::vector<Piece> pieces;
  Bytes patches, counters;
  patches.reserve(file.size());
  const char* bad = nullptr;
  std::size_t at = header.size();
  out.end = ReplayEnd::clean;
  while (at < file.size()) {
    const std::size_t rest = file.size() - at;
    const std::size_t len = rest < 4 ? 0 : get_u32(file.data() + at);
    if (len == 0) {
      if (!zeros_from(at)) out.end = ReplayEnd::cut;
      break;
    }
    if (len > rest - 4) {
      out.end = ReplayEnd::cut;
      break;
    }
    auto plain = open_sealed(key, std::span(file.data() + at + 4, len));
    if (!plain) {
      if (zeros_from(at + 4 + len))
        out.end = ReplayEnd::cut;
      else
        bad = "无法解密";
      break;
    }
    const bool placed = plain->size() >= image.size() + kPlace &&
                        std::memcmp(plain->data(), image.data(), image.size()) == 0 &&
                        get_u64(plain->data() + image.size()) == pieces.size();
    const std::span<const std::uint8_t> changes =
        placed ? std::span<const std::uint8_t>(*plain).subspan(image.size() + kPlace)
               : std::span<const std::uint8_t>();
    const std::size_t n = changes.size() >= 4 ? get_u32(changes.data()) : 0;
    if (!placed) {
      bad = "不属于此处";
    } else if (changes.size() < 4 || n > changes.size() - 4 ||
               !counters_read(changes.subspan(4 + n))) {
      bad = "无法应用";
    } else {
      pieces.push_back({patches.size(), n, counters.size(), changes.size() - 4 - n, at + 4 + len});
      patches.insert(patches.end(), changes.begin() + 4, changes.begin() + 4 + static_cast<std::ptrdiff_t>(n));
      counters.insert(counters.end(), changes.begin() + 4 + static_cast<std::ptrdiff_t>(n), changes.end());
    }
    wipe(*plain);
    if (bad) break;
    at += 4 + len;
  }

  auto apply = [&](std::span<std::uint8_t> patch) {
    return patch.empty() ||
           (patch.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
            sqlite3changeset_apply(connection.get(), static_cast<int>(patch.size()), patch.data(),
                                   nullptr, abort_on_conflict, nullptr) == SQLITE_OK);
  };
  auto counters_of = [&](const Piece& p) {
    return std::span<const std::uint8_t>(counters).subspan(p.counters_at, p.counters_len);
  };
  // One transaction, so that the records do not each pay for a commit.
  TRY_VOID(connection.exec("BEGIN"));
  bool together = pieces.empty() || (apply(patches) && apply_counters(connection.get(), counters_of(pieces.back())));
  if (together) {
    out.applied = pieces.size();
  } else {
    // One of them does not apply: record by record, to stop right before it.
    (void)connection.exec("ROLLBACK");
    TRY_VOID(connection.exec("BEGIN"));
    for (const Piece& p : pieces) {
      if (!apply(std::span(patches).subspan(p.patch_at, p.patch_len)) ||
          !apply_counters(connection.get(), counters_of(p))) {
        bad = "无法应用";
        break;
      }
      ++out.applied;
    }
  }
  wipe(patches);
  wipe(counters);
  out.end_at = out.applied ? pieces[out.applied - 1].file_end : header.size();
  if (auto committed = connection.exec("COMMIT"); !committed) {
    (void)connection.exec("ROLLBACK");
    return err("变更日志重放失败：" + committed.error());
  }
  if (bad) {
    out.end = ReplayEnd::bad;
    out.bad = bad;
  }
  return out;
}

// ---- The journal file

JournalFile::JournalFile(JournalFile&& o) noexcept
    : fd_(o.fd_), size_(o.size_), allocated_(o.allocated_), records_(o.records_) {
  o.fd_ = -1;
}

JournalFile& JournalFile::operator=(JournalFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    size_ = o.size_;
    allocated_ = o.allocated_;
    records_ = o.records_;
    o.fd_ = -1;
  }
  return *this;
}

JournalFile::~JournalFile() { close(); }

void JournalFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

JournalResult<JournalFile> JournalFile::create(const std::filesystem::path& path,
                                               const ImageId& image) {
  auto f = TRY(prepare(path, image));
  TRY_VOID(f.install(path));
  return f;
}

JournalResult<JournalFile> JournalFile::prepare(const std::filesystem::path& path,
                                                const ImageId& image,
                                                std::span<const Bytes> records) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const auto tmp = dir / kJournalTemp;
  JournalFile f;
  f.fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f.fd_ < 0) return err(platform::os_error_text(errno));
  Bytes start = header_of(image);
  for (const Bytes& r : records) start.insert(start.end(), r.begin(), r.end());
  const std::size_t used = start.size();
  start.resize(used + kGrowth);
  TRY_VOID(write_all(f.fd_, start, 0));
  if (::fsync(f.fd_) != 0) return err(platform::os_error_text(errno));
  TRY_VOID(check_save_step(SaveStep::journal_written));
  f.size_ = used;
  f.allocated_ = start.size();
  f.records_ = records.size();
  return f;
}

JournalResult<void> JournalFile::install(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  TRY_VOID(platform::rename_replace(dir / kJournalTemp, path));
  TRY_VOID(platform::sync_dir(dir));
  return check_save_step(SaveStep::journal_renamed);
}

JournalResult<JournalFile> JournalFile::open(const std::filesystem::path& path,
                                             std::uint64_t end, std::uint64_t file_size,
                                             std::uint64_t records) {
  JournalFile f;
  f.fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (f.fd_ < 0) return err(platform::os_error_text(errno));
  f.size_ = end;
  f.allocated_ = file_size;
  f.records_ = records;
  return f;
}

// Zeros up to `to` and a step further; flushed with the record that needs them.
JournalResult<void> JournalFile::grow(std::uint64_t to) {
  const Bytes zeros(static_cast<std::size_t>(to - allocated_ + kGrowth), 0);
  TRY_VOID(write_all(fd_, zeros, allocated_));
  allocated_ += zeros.size();
  return {};
}

JournalResult<void> JournalFile::append(std::span<const std::uint8_t> record) {
  if (fd_ < 0) return err(std::string("变更日志未打开"));
  const std::uint64_t allocated = allocated_;
  auto written = [&]() -> JournalResult<void> {
    TRY_VOID(check_save_step(SaveStep::append));
    if (size_ + record.size() > allocated_) TRY_VOID(grow(size_ + record.size()));
    TRY_VOID(write_all(fd_, record, size_));
    if (::fdatasync(fd_) != 0) return err(platform::os_error_text(errno));
    return {};
  }();
  if (!written) {
    // A piece of a record left behind would be read as a cut tail; better none at all.
    const Bytes zeros(std::min<std::uint64_t>(record.size(), allocated - size_), 0);
    (void)write_all(fd_, zeros, size_);
    if (allocated_ > allocated) (void)::ftruncate(fd_, static_cast<off_t>(allocated));
    allocated_ = allocated;
    (void)::fdatasync(fd_);
    return written;
  }
  size_ += record.size();
  ++records_;
  return {};
}

// ---- Faults for tests

void set_save_fault(SaveFault fault) {
  std::lock_guard lock(fault_mutex);
  fault_hook = std::move(fault);
}

JournalResult<void> check_save_step(SaveStep step) {
  SaveFault hook;
  {
    std::lock_guard lock(fault_mutex);
    hook = fault_hook;
  }
  if (!hook) return {};
  if (auto failure = hook(step)) return err(std::move(*failure));
  return {};
}

}  // namespace qv::db
