// The jobs of the sandbox program, by name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::sandbox {

// Runs job `job` on `input`, handing each frame of its answer to `write`; the exit status (0 when
// the answer is complete, the end frame still to come).
int run_job(const std::string& job, const std::vector<std::string>& args, std::string_view input,
            const std::function<bool(std::string_view)>& write);

}  // namespace ovra::sandbox
