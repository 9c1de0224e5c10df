// The directories that hold the database server's own files, which no path a role names reaches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovra::server_paths {

// The data directory, the location of every tablespace and the directories of the configuration,
// client-authentication and ident files, each resolved through its links; on the backend thread.
std::vector<std::string> server_directories();

// Whether `path` (relative ones from the data directory, the server's working directory) lies in one
// of them once its links are resolved; a path that does not exist yet is judged by its nearest
// existing ancestor. A path with a ".." component counts as inside: where it leads depends on what
// is made later.
bool inside_server_directories(std::string_view path);

}  // namespace ovra::server_paths
