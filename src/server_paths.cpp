// The server's own directories, read from the server's globals and the tablespace links.
#include "server_paths.hpp"

#include "pg/guard.hpp"

extern "C" {
#include "miscadmin.h"
#include "utils/guc.h"
}

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace ovra::server_paths {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> canonical(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool under(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

std::vector<std::string> server_directories() {
  std::string data_dir;
  std::vector<std::string> files;
  pg::call([&] {
    if (DataDir) data_dir = DataDir;
    for (const char* file : {ConfigFileName, HbaFileName, IdentFileName})
      if (file) files.emplace_back(file);
  });
  std::vector<std::string> out;
  auto add = [&out](const std::optional<std::string>& dir) {
    if (dir && std::ranges::find(out, *dir) == out.end()) out.push_back(*dir);
  };
  add(canonical(data_dir));
  // Each entry of pg_tblspc is a link to a tablespace's location (or, in place, its directory).
  if (!data_dir.empty()) {
    std::string links = data_dir + "/pg_tblspc";
    if (DIR* dir = ::opendir(links.c_str())) {
      while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") add(canonical(links + "/" + name));
      }
      ::closedir(dir);
    }
  }
  for (const std::string& file : files) {
    fs::path absolute = fs::path(file).is_absolute() ? fs::path(file) : fs::path(data_dir) / file;
    add(canonical(absolute.parent_path().native()));
  }
  return out;
}

bool inside_server_directories(std::string_view path_in) {
  std::string data_dir = pg::call([] { return std::string(DataDir ? DataDir : ""); });
  fs::path path(path_in);
  if (!path.is_absolute()) path = fs::path(data_dir) / path;
  // A ".." after a component that does not exist yet (or after a link) leads wherever the directories
  // made later lead: such a path cannot be judged before it is used.
  if (std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; })) return true;
  std::optional<std::string> found;
  for (fs::path candidate = path; !candidate.empty();) {
    if ((found = canonical(candidate.native()))) break;
    fs::path parent = candidate.parent_path();
    if (parent == candidate) break;
    candidate = parent;
  }
  if (!found) return false;
  return std::ranges::any_of(server_directories(), [&](const std::string& dir) { return under(*found, dir); });
}

}  // namespace ovra::server_paths
