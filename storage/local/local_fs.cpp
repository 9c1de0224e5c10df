// The local-file store. Writes go to a temporary file beside the target, made without following a
// link and renamed into place, so a reader never sees half an object and a link at the target's
// name is replaced, never written through.
#include "storage/local/local_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <cerrno>
#include <cstring>
#include <format>
#include <system_error>
#include <utility>

namespace ovra::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStore = "LocalFileSystem";
constexpr std::string_view kTempMarker = ".ovra-tmp-";

std::string os_error(int err) { return std::format("{} (os error {})", std::strerror(err), err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

int openat2_retry(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve, mode_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno != EAGAIN && errno != EINTR) || tries == 64) return -1;
  }
}

// The kernel's path of what `fd` refers to.
std::expected<fs::path, ObjectStoreError> real_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink(std::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::unexpected(ObjectStoreError::generic(kStore, "Unable to resolve an opened file: " + ec.message()));
  return real;
}

std::expected<void, ObjectStoreError> run_check(const RealPathCheck& check, const fs::path& requested, int fd) {
  if (!check) return {};
  auto real = real_path(fd);
  if (!real) return std::unexpected(real.error());
  return check(requested, *real);
}

// The directory that holds the object, reached from the root one component at a time without
// following any link; `create` makes missing components. Every directory on the way is kept, so
// that clean-up can remove emptied ones relative to their parents.
struct Walk {
  std::vector<Fd> dirs;  // dirs[0] is the root
};

std::expected<Walk, ObjectStoreError> walk_parents(const fs::path& root, const std::vector<std::string_view>& segments,
                                                   bool create, const fs::path& requested) {
  Walk walk;
  Fd root_fd(openat2_retry(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, RESOLVE_NO_MAGICLINKS));
  if (!root_fd) return std::unexpected(ObjectStoreError::generic(kStore, std::format("Unable to open root {}: {}", root.native(), os_error(errno))));
  walk.dirs.push_back(std::move(root_fd));
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    std::string name(segments[i]);
    int parent = walk.dirs.back().get();
    if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(ObjectStoreError::generic(kStore, std::format("Unable to create dir {}: {}", requested.native(), os_error(errno))));
    Fd next(openat2_retry(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH));
    if (!next) {
      int err = errno;
      if (err == ENOENT) return std::unexpected(ObjectStoreError::not_found(requested.native(), os_error(err)));
      return std::unexpected(ObjectStoreError::generic(kStore, std::format("Unable to open dir {}: {}", requested.native(), os_error(err))));
    }
    walk.dirs.push_back(std::move(next));
  }
  return walk;
}

// The object's directory, walked to from the root without links (made when `create`), and checked
// by its real path.
struct Parent {
  fs::path path;  // the object's own file-system path
  std::vector<std::string_view> segments;
  Walk walk;
  int fd() const { return walk.dirs.back().get(); }
  std::string name() const { return std::string(segments.back()); }
};

std::expected<Parent, ObjectStoreError> open_parent(const fs::path& root, const Path& location, bool create,
                                                    const RealPathCheck& check) {
  Parent parent{root, location.segments(), {}};
  for (auto segment : parent.segments) parent.path /= std::string(segment);
  if (parent.segments.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "The store's root is not an object"));
  auto walk = walk_parents(root, parent.segments, create, parent.path);
  if (!walk) return std::unexpected(walk.error());
  parent.walk = std::move(*walk);
  if (auto ok = run_check(check, parent.path.parent_path(), parent.fd()); !ok) return std::unexpected(ok.error());
  return parent;
}

// ".ovra-tmp-{pid}-{counter}-{name}": the pid stands apart, so that a later write can tell whose a
// temporary file is, and no pid followed by a counter reads as another pid's name.
std::string temp_name(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  return std::format("{}{}-{}-{}", kTempMarker, ::getpid(), counter.fetch_add(1), name.substr(0, 128));
}

// The pid a temporary file's name carries, or none for a name not written by temp_name.
std::optional<pid_t> temp_owner(std::string_view name) {
  if (!name.starts_with(kTempMarker)) return std::nullopt;
  name.remove_prefix(kTempMarker.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
  return pid;
}

// Removes the temporary files that writers which died mid-write (a kill -9) left in the directory,
// once per directory and process: a directory of many files is not read again for every write. A
// file whose writer may still live (its pid exists, or belongs to another user) is left alone.
void remove_stale_temporaries(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return;
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> seen;
  {
    std::lock_guard lock(mutex);
    if (seen.size() >= 4096) seen.clear();
    if (!seen.emplace(st.st_dev, st.st_ino).second) return;
  }
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  while (struct dirent* entry = ::readdir(dir)) {
    auto owner = temp_owner(entry->d_name);
    if (!owner || *owner == self) continue;
    if (::kill(*owner, 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

std::string e_tag_of(const struct stat& st) {
  auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return std::format("{:x}-{:x}-{:x}", static_cast<std::uint64_t>(st.st_ino), nanos, static_cast<std::uint64_t>(st.st_size));
}

ObjectMeta meta_of(Path location, const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return ObjectMeta{std::move(location), std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since)),
                    static_cast<std::uint64_t>(st.st_size), e_tag_of(st), std::nullopt};
}

// A recursive walk pulled one object at a time. Each directory is opened through its parent's
// descriptor without following a link, so a directory swapped for a link mid-walk is not entered;
// a link to a file is listed only when its target passes the check.
class LocalListStream final : public ListStream {
 public:
  LocalListStream(fs::path root, const fs::path& start, RealPathCheck check) : root_(std::move(root)), check_(std::move(check)) {
    int fd = openat2_retry(AT_FDCWD, start.c_str(), O_RDONLY | O_DIRECTORY, RESOLVE_NO_MAGICLINKS);
    if (fd < 0) {
      if (errno != ENOENT) pending_error_ = ObjectStoreError::generic(kStore, std::format("Unable to walk dir: {}", os_error(errno)));
      return;
    }
    if (auto ok = run_check(check_, start, fd); !ok) {
      ::close(fd);
      pending_error_ = ok.error();
      return;
    }
    push(fd, start);
  }
  ~LocalListStream() override {
    for (auto& level : stack_) ::closedir(level.dir);
  }

  std::optional<ListItem> next() override {
    if (pending_error_) {
      auto e = std::move(*pending_error_);
      pending_error_.reset();
      return std::unexpected(std::move(e));
    }
    while (!stack_.empty()) {
      Level& level = stack_.back();
      errno = 0;
      struct dirent* entry = ::readdir(level.dir);
      if (entry == nullptr) {
        ::closedir(level.dir);
        stack_.pop_back();
        continue;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == ".." || name.starts_with(kTempMarker)) continue;
      if (auto item = consider(::dirfd(level.dir), level.path / std::string(name))) return item;
    }
    return std::nullopt;
  }

 private:
  struct Level {
    DIR* dir;
    fs::path path;
  };

  void push(int fd, fs::path path) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    stack_.push_back(Level{dir, std::move(path)});
  }

  std::optional<ListItem> consider(int parent, const fs::path& p) {
    std::string name = p.filename().native();
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
      int fd = openat2_retry(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH);
      if (fd < 0) return std::nullopt;
      // A directory the check refuses (one of the server's own below the root) is not entered.
      if (!run_check(check_, p, fd)) {
        ::close(fd);
        return std::nullopt;
      }
      push(fd, p);
      return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::canonical(p, ec);
      if (ec) return std::nullopt;  // dangling
      if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
      if (check_ && !check_(p, target)) return std::nullopt;
    } else if (!S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    auto location = Path::parse(p.lexically_relative(root_).generic_string());
    if (!location) return std::unexpected(location.error());
    return meta_of(std::move(*location), st);
  }

  fs::path root_;
  RealPathCheck check_;
  std::vector<Level> stack_;
  std::optional<ObjectStoreError> pending_error_;
};

}  // namespace

std::string file_url(const fs::path& absolute) {
  std::string out = "file://";
  for (char ch : absolute.native()) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    out += plain ? std::string(1, ch) : std::format("%{:02X}", c);
  }
  return out;
}

std::expected<std::shared_ptr<LocalFileSystem>, ObjectStoreError> LocalFileSystem::new_with_prefix(const fs::path& directory) {
  std::error_code ec;
  fs::path root = fs::canonical(directory, ec);
  if (ec) return std::unexpected(ObjectStoreError::generic(kStore, "Unable to canonicalize filesystem root: " + directory.native()));
  std::string url = file_url(root);
  if (!url.ends_with('/')) url += '/';
  return std::shared_ptr<LocalFileSystem>(new LocalFileSystem(std::move(root), std::move(url)));
}

std::expected<fs::path, ObjectStoreError> LocalFileSystem::path_to_filesystem(const Path& location) const {
  fs::path out = root_;
  for (auto segment : location.segments()) out /= std::string(segment);
  return out;
}

std::expected<std::string, ObjectStoreError> LocalFileSystem::get_checked(const Path& location, const RealPathCheck& check,
                                                                          ReadBudget* budget) {
  auto path = path_to_filesystem(location);
  if (!path) return std::unexpected(path.error());
  // Non-blocking, so that a FIFO named like a file cannot hold the open (and the caller) until a
  // writer appears; it is then refused as no regular file. Reads of regular files ignore the flag.
  Fd fd(openat2_retry(AT_FDCWD, path->c_str(), O_RDONLY | O_NONBLOCK, RESOLVE_NO_MAGICLINKS));
  if (!fd) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(ObjectStoreError::not_found(path->native(), os_error(err)));
    return std::unexpected(ObjectStoreError::generic(kStore, std::format("Unable to open file {}: {}", path->native(), os_error(err))));
  }
  if (auto ok = run_check(check, *path, fd.get()); !ok) return std::unexpected(ok.error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(ObjectStoreError::not_found(path->native(), "not a regular file"));
  // The size is known before a byte is read: a file too large is refused by it, not after it filled
  // the memory. A file that grows while it is read is held to the same limit.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto too_large = [&] {
    return std::unexpected(ObjectStoreError::generic(
        kStore, std::format("File {} is larger than an object may be ({} bytes)", path->native(), MAX_OBJECT_SIZE)));
  };
  if (size > MAX_OBJECT_SIZE) return too_large();
  if (budget && !budget->charge(size))
    return std::unexpected(ObjectStoreError::generic(
        kStore, std::format("Reading file {} passes the limit of {} bytes the reads share", path->native(), budget->limit())));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ObjectStoreError::generic(kStore, std::format("Unable to read file {}: {}", path->native(), os_error(errno))));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > MAX_OBJECT_SIZE - bytes.size()) return too_large();
    // Bytes beyond the size charged (the file grew) are charged as they come.
    if (budget && bytes.size() + static_cast<std::size_t>(n) > size &&
        !budget->charge(bytes.size() + static_cast<std::size_t>(n) - std::max<std::size_t>(bytes.size(), size)))
      return std::unexpected(ObjectStoreError::generic(
          kStore, std::format("Reading file {} passes the limit of {} bytes the reads share", path->native(), budget->limit())));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<void, ObjectStoreError> LocalFileSystem::put_checked(const Path& location, std::string_view bytes,
                                                                   const RealPathCheck& check) {
  auto opened = open_parent(root_, location, true, check);
  if (!opened) return std::unexpected(opened.error());
  const fs::path* path = &opened->path;
  int parent = opened->fd();
  std::string name = opened->name();
  remove_stale_temporaries(parent);
  // A name already taken (a file planted there, or left by a pid since reused) costs another name,
  // never the write.
  std::string temp;
  Fd out;
  for (int tries = 0; !out; ++tries) {
    temp = temp_name(name);
    out = Fd(openat2_retry(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH, 0666));
    if (!out && (errno != EEXIST || tries == 100))
      return std::unexpected(ObjectStoreError::generic(kStore, std::format("Unable to create file {}: {}", path->native(), os_error(errno))));
  }
  auto fail = [&](int err) {
    ::unlinkat(parent, temp.c_str(), 0);
    return std::unexpected(ObjectStoreError::generic(kStore, std::format("Unable to write file {}: {}", path->native(), os_error(err))));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before it takes the object's name: after a crash the name holds the old object or the
  // new one, never a file cut short.
  if (::fsync(out.get()) != 0) return fail(errno);
  out.reset();
  if (::renameat(parent, temp.c_str(), parent, name.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, ObjectStoreError> LocalFileSystem::remove_checked(const Path& location, const RealPathCheck& check) {
  auto opened = open_parent(root_, location, false, check);
  if (!opened) return std::unexpected(opened.error());
  const fs::path* path = &opened->path;
  int parent = opened->fd();
  std::string name = opened->name();
  const auto& segments = opened->segments;
  auto* walk = &opened->walk;
  if (::unlinkat(parent, name.c_str(), 0) != 0) {
    int err = errno;
    if (err == ENOENT) return std::unexpected(ObjectStoreError::not_found(path->native(), os_error(err)));
    return std::unexpected(ObjectStoreError::generic(kStore, std::format("Unable to delete file {}: {}", path->native(), os_error(err))));
  }
  if (cleanup_) {
    // Each emptied directory is removed through its own parent; the root is never one of them.
    for (std::size_t i = walk->dirs.size() - 1; i >= 1; --i) {
      std::string dir(segments[i - 1]);
      if (::unlinkat(walk->dirs[i - 1].get(), dir.c_str(), AT_REMOVEDIR) != 0) break;
    }
  }
  return {};
}

std::unique_ptr<ListStream> LocalFileSystem::list_checked(const std::optional<Path>& prefix, RealPathCheck check) {
  fs::path start = root_;
  if (prefix) {
    auto p = path_to_filesystem(*prefix);
    if (!p) return std::make_unique<VectorListStream>(std::vector<ListItem>{std::unexpected(p.error())});
    start = *p;
  }
  return std::make_unique<LocalListStream>(root_, start, std::move(check));
}

}  // namespace ovra::storage
