// Names of the extension's background workers, with the server's warning when one is cut.
#pragma once

#include <string>
#include <string_view>

namespace ovra {

// "ovra " + stem, cut to the bytes the server keeps (WARNING when cut). Same stem, same name.
std::string generate_worker_name(std::string_view stem);

}  // namespace ovra
