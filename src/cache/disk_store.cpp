/*
 * Keeps answers in an SQLite file, with lookups on the calling thread and inserts on one writer
 * thread. A lookup borrows a connection from a mutex-guarded pool and returns it unless the read
 * failed. put only queues a job; write then replaces the key, drops expired rows and evicts the
 * oldest ones in a single transaction. After a failed open or insert the writer connection is
 * gone, and a deadline shared through an atomic makes put refuse until a reopening may be tried.
 * The destructor waits for the queue, since the queued jobs use the store's members.
 */
#include "cache/disk_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <future>
#include <cstring>
#include <system_error>

namespace qf::cache {
namespace {

constexpr std::string_view kBackend = "disk";
constexpr std::string_view kCannotCreateDir = "cannot create the cache directory: {}";
constexpr std::string_view kCannotOpen = "cannot open the cache database: {}";
constexpr std::string_view kReadFailed = "lookup failed: {}";
constexpr std::string_view kWriteFailed = "insert failed: {}";
constexpr std::string_view kTooManyWrites = "too many inserts waiting";

// WAL: readers never wait for the writer, a crash rolls back the open
// transaction; NORMAL: no fsync per insert (a cache may lose its last
// answers on power loss, never its consistency).
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS answers(key TEXT NOT NULL UNIQUE, value BLOB NOT NULL,"
    " stored_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS answers_by_age ON answers(stored_at);"
    "CREATE INDEX IF NOT EXISTS answers_by_expiry ON answers(expires_at);"
    // The running total, kept by the database itself so that every process
    // sharing the file sees the same figure without scanning.
    "CREATE TABLE IF NOT EXISTS totals(id INTEGER PRIMARY KEY CHECK (id = 0), bytes INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO totals VALUES (0, 0);"
    "CREATE TRIGGER IF NOT EXISTS answers_added AFTER INSERT ON answers BEGIN"
    " UPDATE totals SET bytes = bytes + length(NEW.value) + length(NEW.key) WHERE id = 0; END;"
    "CREATE TRIGGER IF NOT EXISTS answers_removed AFTER DELETE ON answers BEGIN"
    " UPDATE totals SET bytes = bytes - length(OLD.value) - length(OLD.key) WHERE id = 0; END;";
// The expiry test hides a row from the moment it expires, so lookups do not depend on when it is
// deleted.
constexpr const char* kSelect = "SELECT value FROM answers WHERE key = ?1 AND expires_at > ?2";
// An insert over an existing key is done as this delete followed by a plain insert. INSERT OR
// REPLACE would not fire the delete trigger under SQLite's default settings, and the running total
// would keep the old row's bytes.
constexpr const char* kDelete = "DELETE FROM answers WHERE key = ?1";
constexpr const char* kInsert = "INSERT INTO answers(key, value, stored_at, expires_at) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kTotal = "SELECT bytes FROM totals WHERE id = 0";
// rowid settles the order of answers stored in the same millisecond.
constexpr const char* kEvictOldest =
    "DELETE FROM answers WHERE rowid IN (SELECT rowid FROM answers ORDER BY stored_at, rowid LIMIT 1)";
// The limit bounds the extra work one insert takes on. With 200 expired rows, one insert removes
// 64 and later inserts take the rest.
constexpr const char* kDropExpired =
    "DELETE FROM answers WHERE rowid IN (SELECT rowid FROM answers WHERE expires_at <= ?1 LIMIT 64)";

// A reader waits this long for a lock (only a WAL recovery takes one); the
// writer waits longer for another process's insert.
constexpr int kReaderBusyMs = 100;
constexpr int kWriterBusyMs = 2000;
constexpr std::chrono::seconds kReopenAfter{5};
constexpr int kMaxPendingWrites = 256;

// For the retry deadline: a change of the system clock must not lengthen or shorten it.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall clock, because these times are stored in the file and compared by other processes and after
// restarts, where a steady clock's values mean nothing.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every level this creates is readable by this user only: answers are private text.
std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Parents come first. The recursion ends at an existing directory, at a relative path's first
  // part, which has no parent, or at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dirs(dir.parent_path())) return parent;
  }
  // EEXIST is accepted because another process may create the directory between the check and this
  // call. It is also what a plain file of that name gives, hence the second directory check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!std::filesystem::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

// One database handle with its prepared statements. It is opened without SQLite's own mutex, so
// two threads must not use it at once: readers are handed out by take_reader one borrower at a
// time, and the writer belongs to the writer thread.
struct DiskStore::Connection {
  sqlite3* db = nullptr;
  Statement select, remove, insert, total, evict, expire;

  // Statements go before the database, or closing it fails.
  ~Connection() {
    // The Statement members are destroyed only after this body, too late for the close below, so
    // they are finalized by hand. Setting them to null turns their own finalize into a no-op.
    for (auto* s : {&select, &remove, &insert, &total, &evict, &expire}) {
      sqlite3_finalize(s->stmt);
      s->stmt = nullptr;
    }
    sqlite3_close(db);
  }

  std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }

  static std::unique_ptr<Connection> open(const std::filesystem::path& file, int busy_ms, std::string& cause) {
    auto c = std::make_unique<Connection>();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // SQLite usually leaves a handle even when opening fails. The cause is read from it before the
    // early return destroys the connection and closes it.
    if (sqlite3_open_v2(file.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
      cause = c->error();
      return nullptr;
    }
    // Set before the schema runs, so that locks met there are waited for too.
    sqlite3_busy_timeout(c->db, busy_ms);
    char* message = nullptr;
    // Runs on every open, readers included; IF NOT EXISTS and OR IGNORE leave existing tables,
    // triggers and the total as they are.
    if (sqlite3_exec(c->db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
      cause = message ? message : c->error();
      sqlite3_free(message);
      return nullptr;
    }
    const auto prepare = [&](const char* sql, Statement& s) {
      return sqlite3_prepare_v2(c->db, sql, -1, &s.stmt, nullptr) == SQLITE_OK;
    };
    if (!prepare(kSelect, c->select) || !prepare(kDelete, c->remove) || !prepare(kInsert, c->insert) ||
        !prepare(kTotal, c->total) || !prepare(kEvictOldest, c->evict) || !prepare(kDropExpired, c->expire)) {
      cause = c->error();
      return nullptr;
    }
    return c;
  }

  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // Runs a statement that returns no rows.
  static bool run(Statement& s) {
    // Reset and clearing happen on failure too: the bindings point at the caller's strings
    // (SQLITE_STATIC) and must not outlast them.
    const int rc = sqlite3_step(s.stmt);
    sqlite3_reset(s.stmt);
    sqlite3_clear_bindings(s.stmt);
    return rc == SQLITE_DONE;
  }
};

// The database is opened once here, at start-up, so that an unusable
// directory or file is known before the first request.
DiskStore::DiskStore(DiskOptions options) : options_(std::move(options)), file_(options_.dir / kDiskFileName) {
  // A failure here does not stop the constructor. The open below is still tried, and its own
  // failure would be hidden by the log interval, leaving this more precise cause in the log.
  if (auto ec = create_private_dirs(options_.dir)) {
    failures_.failed(kBackend, fmt::format(fmt::runtime(kCannotCreateDir), ec.message()));
  }
  std::string cause;
  writer_ = Connection::open(file_, kWriterBusyMs, cause);
  if (!writer_) {
    mark_unusable();
    failures_.failed(kBackend, fmt::format(fmt::runtime(kCannotOpen), cause));
  }
}

// Sets the same deadline twice: a time point that ensure_writer reads on the writer thread, and an
// atomic count of nanoseconds that put reads from any thread.
void DiskStore::mark_unusable() {
  writer_retry_ = std::chrono::steady_clock::now() + kReopenAfter;
  unusable_until_ns_.store(steady_ns() + std::chrono::nanoseconds(kReopenAfter).count(), std::memory_order_relaxed);
}

// Joining lets the queued inserts finish while all members still exist. failures_ is declared
// after the pool and so is destroyed before it, yet a running insert may log through it.
DiskStore::~DiskStore() { writer_thread_.join(); }

// Opening happens outside the lock, so a slow open does not hold up other lookups. The pool grows
// to as many connections as were borrowed at once. Null means the open failed and was reported.
std::unique_ptr<DiskStore::Connection> DiskStore::take_reader() {
  {
    std::lock_guard lock(readers_mutex_);
    if (!readers_.empty()) {
      auto reader = std::move(readers_.back());
      readers_.pop_back();
      return reader;
    }
  }
  std::string cause;
  auto reader = Connection::open(file_, kReaderBusyMs, cause);
  if (!reader) failures_.failed(kBackend, fmt::format(fmt::runtime(kCannotOpen), cause));
  return reader;
}

void DiskStore::give_back(std::unique_ptr<Connection> reader) {
  std::lock_guard lock(readers_mutex_);
  readers_.push_back(std::move(reader));
}

boost::asio::awaitable<Lookup> DiskStore::get(std::string key) {
  auto reader = take_reader();
  if (!reader) co_return Lookup{LookupStatus::error, {}};
  auto& s = reader->select.stmt;
  // Bound without a copy: key lives in the coroutine's frame and the binding is cleared before it
  // ends.
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, now_ms());
  Lookup lookup;
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, 0));
    lookup.status = LookupStatus::hit;
    // The bytes belong to SQLite until the statement is reset, so they are copied first. An empty
    // blob comes back as a null pointer with size 0, hence the "".
    lookup.value.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
  } else if (rc != SQLITE_DONE) {
    lookup.status = LookupStatus::error;
    failures_.failed(kBackend, fmt::format(fmt::runtime(kReadFailed), reader->error()));
  }
  // The reset also ends the read transaction; a pooled connection left inside one would keep
  // seeing old data and hold back WAL checkpoints.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  // A connection that failed is not trusted again; the next lookup opens anew.
  if (lookup.status != LookupStatus::error) give_back(std::move(reader));
  co_return lookup;
}

bool DiskStore::ensure_writer() {
  if (writer_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < writer_retry_) return false;
  std::string cause;
  writer_ = Connection::open(file_, kWriterBusyMs, cause);
  if (!writer_) {
    mark_unusable();
    failures_.failed(kBackend, fmt::format(fmt::runtime(kCannotOpen), cause));
    return false;
  }
  return true;
}

// Writer thread only. Each step runs only if the one before succeeded, so a failure anywhere skips
// the commit and rolls everything back, leaving the key's previous answer in place.
bool DiskStore::write(const std::string& key, const std::string& value, std::chrono::seconds ttl) {
  if (!ensure_writer()) return false;
  auto& c = *writer_;
  const auto now = now_ms();
  // Takes the write lock at the start, so the wait for another process's insert falls here, before
  // anything is changed.
  bool ok = c.exec("BEGIN IMMEDIATE");
  if (ok) {
    sqlite3_bind_text(c.remove.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    ok = Connection::run(c.remove);
  }
  if (ok) {
    sqlite3_bind_text(c.insert.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(c.insert.stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_bind_int64(c.insert.stmt, 3, now);
    // A ttl of 60 seconds adds 60000 to now. With a ttl of 0 the row is already expired, as
    // lookups need expires_at above the current time.
    sqlite3_bind_int64(c.insert.stmt, 4, now + std::chrono::milliseconds(ttl).count());
    ok = Connection::run(c.insert);
  }
  if (ok) {
    sqlite3_bind_int64(c.expire.stmt, 1, now);
    ok = Connection::run(c.expire);
  }
  // Oldest first until the answers fit again.
  while (ok) {
    std::int64_t total = 0;
    if (sqlite3_step(c.total.stmt) == SQLITE_ROW) total = sqlite3_column_int64(c.total.stmt, 0);
    sqlite3_reset(c.total.stmt);
    if (total <= static_cast<std::int64_t>(options_.max_bytes)) break;
    ok = Connection::run(c.evict);
    // Nothing left to delete while the total is still too high: without this exit the loop would
    // not end.
    if (ok && sqlite3_changes(c.db) == 0) break;
  }
  if (ok) ok = c.exec("COMMIT");
  if (!ok) {
    // The message is taken before the ROLLBACK, which would replace it on the connection.
    failures_.failed(kBackend, fmt::format(fmt::runtime(kWriteFailed), c.error()));
    c.exec("ROLLBACK");
    writer_.reset();
    mark_unusable();
  }
  return ok;
}

// The insert is handed to the writer thread with its own copies and not
// waited for: the writer never touches a worker's loop, which may be gone
// (shutdown) before the insert is done. A store known to be unusable says
// so at once.
boost::asio::awaitable<bool> DiskStore::put(std::string key, std::string value, std::chrono::seconds ttl) {
  if (unusable_until_ns_.load(std::memory_order_relaxed) > steady_ns()) co_return false;
  // fetch_add gives the count before this insert: 255 is accepted as the 256th, 256 is refused and
  // taken back. The insert being written counts too, as the job lowers the count after write
  // returns.
  if (pending_writes_.fetch_add(1, std::memory_order_relaxed) >= kMaxPendingWrites) {
    pending_writes_.fetch_sub(1, std::memory_order_relaxed);
    failures_.failed(kBackend, kTooManyWrites);
    co_return false;
  }
  boost::asio::post(writer_thread_, [this, key = std::move(key), value = std::move(value), ttl] {
    write(key, value, ttl);
    pending_writes_.fetch_sub(1, std::memory_order_relaxed);
  });
  co_return true;
}

// Uses a connection of its own, closed on return. Expired rows not yet deleted are counted.
std::uint64_t DiskStore::entries() {
  std::string cause;
  auto reader = Connection::open(file_, kReaderBusyMs, cause);
  if (!reader) return 0;
  sqlite3_stmt* count = nullptr;
  std::uint64_t n = 0;
  if (sqlite3_prepare_v2(reader->db, "SELECT count(*) FROM answers", -1, &count, nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    n = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
  }
  sqlite3_finalize(count);
  return n;
}

void DiskStore::wait_for_writes() {
  std::promise<void> done;
  auto finished = done.get_future();
  // The single thread runs jobs in the order posted, so this marker comes after the inserts queued
  // before it.
  boost::asio::post(writer_thread_, [&done] { done.set_value(); });
  finished.wait_for(std::chrono::seconds(10));
}

// Reads the total kept by the triggers, so keys and expired rows still in the table are included.
std::uint64_t DiskStore::stored_bytes() {
  auto reader = take_reader();
  if (!reader) return 0;
  std::uint64_t total = 0;
  if (sqlite3_step(reader->total.stmt) == SQLITE_ROW) {
    total = static_cast<std::uint64_t>(sqlite3_column_int64(reader->total.stmt, 0));
  }
  sqlite3_reset(reader->total.stmt);
  give_back(std::move(reader));
  return total;
}

}  // namespace qf::cache
