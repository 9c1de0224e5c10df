// Encoding detection with uchardet, decoding with iconv (UTF-8 by our own decoder).
#include "common/text/encoding.hpp"

#include "common/text/utf8.hpp"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <format>
#include <memory>

namespace ovra::text {
namespace {

bool is_utf8_name(std::string_view name) { return name == "UTF-8" || name == "ASCII"; }

}  // namespace

std::string guess_encoding(const std::string& bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(), uchardet_delete);
  if (!detector) return "WINDOWS-1252";
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return "WINDOWS-1252";
  uchardet_data_end(detector.get());
  std::string name = uchardet_get_charset(detector.get());
  // Nothing recognised: the usual default of legacy web text.
  return name.empty() ? "WINDOWS-1252" : name;
}

std::string decode_lossy(const std::string& bytes, const std::string& encoding) {
  if (is_utf8_name(encoding)) return utf8_lossy(bytes);
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);

  // A unit is the smallest step to skip over a malformed sequence.
  std::size_t unit = encoding.starts_with("UTF-16") ? 2 : encoding.starts_with("UTF-32") ? 4 : 1;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    if (errno == EINVAL) break;  // the input ends inside a sequence
    std::size_t skip = std::min(unit, in_left);
    in += skip;
    in_left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::expected<std::string, AnyError> detect_and_convert_to_utf8(std::string bytes) {
  std::string encoding;
  std::string text;
  bool guessed = false;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    text = utf8_lossy(std::string_view(bytes).substr(3));
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    text = decode_lossy(bytes.substr(2), encoding);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    text = decode_lossy(bytes.substr(2), encoding);
  } else if (bytes.find('\0') == std::string::npos && !find_invalid_utf8(bytes)) {
    // Most text is UTF-8 already: keep it without running the detector. Zero bytes are valid
    // UTF-8 but hint at UTF-16 without a mark, which the detector may recognise.
    return bytes;
  } else {
    encoding = guess_encoding(bytes);
    text = decode_lossy(bytes, encoding);
    guessed = true;
  }
  if (text.find('\0') != std::string::npos)
    return std::unexpected(AnyError(std::format(
        "cannot convert the bytes to text: decoded as {} they hold the character U+0000, which text "
        "cannot contain{}",
        encoding, guessed ? " (UTF-16 text needs a byte-order mark)" : "")));
  return text;
}

}  // namespace ovra::text
