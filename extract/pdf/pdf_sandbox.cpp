// PDF page text through the sandbox program: the request, the page frames and their reading.
#include "extract/pdf/pdf_sandbox.hpp"

#include <charconv>

namespace ovra::extract {

// Hands a PDF to a separate reader process and brings its page texts back as tagged frames.
// structured_pdf_parse_sandboxed sends the bytes with the worker count as a decimal argument;
// pdf_text_job parses them and writes a 'P' frame per page, or one error frame. The caller's side
// then rebuilds PageResults from those frames. Both sides must keep the same field order: page
// number, success flag, text.
std::expected<PageResults, PdfParseError> structured_pdf_parse_sandboxed(std::span<const std::uint8_t> bytes,
                                                                         std::size_t threads,
                                                                         const sandbox::CancelCheck& canceled) {
  sandbox::Request request;
  request.job = "pdf-text";
  request.args = {std::to_string(threads)};
  request.input.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto answer = sandbox::run(request, canceled);
  if (!answer) return std::unexpected(PdfParseError{"the PDF could not be read: " + answer.error().describe("reader")});
  PageResults results;
  for (const auto& frame : answer->frames) {
    // An error frame speaks for the whole document, so pages already gathered are dropped.
    if (frame.tag == sandbox::tag_error) return std::unexpected(PdfParseError{frame.bytes});
    if (frame.tag != 'P') continue;
    sandbox::FieldReader r(frame.bytes);
    auto page = r.u32();
    auto ok = r.u32();
    auto text = r.bytes();
    if (!page || !ok || !text)
      return std::unexpected(PdfParseError{"the PDF could not be read: the reader gave an answer that could not be read"});
    if (*ok)
      results.emplace(*page, std::string(*text));
    else
      results.emplace(*page, std::unexpected(PdfParseError{std::string(*text)}));
  }
  return results;
}

int pdf_text_job(const std::vector<std::string>& args, std::string_view input,
                 const std::function<PageWorkers(std::size_t)>& workers,
                 const std::function<bool(std::string_view)>& write) {
  std::size_t threads = 1;
  if (args.size() != 1 ||
      std::from_chars(args[0].data(), args[0].data() + args[0].size(), threads).ec != std::errc())
    return 64;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  // The empty stop function lets the parse run through; a cancel acts on the process from outside.
  auto results = structured_pdf_parse(bytes, {}, threads > 1 ? workers(threads) : PageWorkers{});
  if (!results) return write(sandbox::encode_frame(sandbox::tag_error, results.error().reader_text)) ? 0 : 71;
  for (const auto& [page, result] : *results) {
    std::string frame;
    sandbox::put_u32(frame, page);
    // Flag 0 marks the bytes that follow as the page's error text, so one failing page does not
    // fail the job.
    sandbox::put_u32(frame, result ? 1 : 0);
    sandbox::put_bytes(frame, result ? *result : result.error().reader_text);
    if (!write(sandbox::encode_frame('P', frame))) return 71;
  }
  return 0;
}

}  // namespace ovra::extract
