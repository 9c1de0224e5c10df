// PDF page text read in the sandbox process: the caller's side and the job the program runs.
#pragma once

#include "common/sandbox/sandbox.hpp"
#include "extract/pdf/pdf_parse.hpp"
#include "ovra/cpp_only.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::extract {

// structured_pdf_parse in the sandbox program (job "pdf-text"), its pages read over `threads`
// workers there. A crash or a limit of that process is the load error "the PDF could not be read:
// the reader stopped with signal 11" (or the limit it met); on a cancel the process is killed and the
// caller must raise the cancel instead of using the error.
std::expected<PageResults, PdfParseError> structured_pdf_parse_sandboxed(std::span<const std::uint8_t> bytes,
                                                                         std::size_t threads,
                                                                         const sandbox::CancelCheck& canceled = {});

// The program's side: arguments the worker count, input the document; frames 'P' (page number,
// 1 for text or 0 for an error, the bytes) in page order, or one error frame when it cannot load.
int pdf_text_job(const std::vector<std::string>& args, std::string_view input,
                 const std::function<PageWorkers(std::size_t)>& workers,
                 const std::function<bool(std::string_view)>& write);

}  // namespace ovra::extract
