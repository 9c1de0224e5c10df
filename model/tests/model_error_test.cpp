// ModelError: every kind's message, the duration forms, causes and the HTTP conversion.
#include "model/error/model_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace ovra;
using namespace ovra::model;
using namespace std::chrono_literals;
using Kind = ModelError::Kind;

// Rows are built either through a ModelError factory or by implicit conversion from a wrapped
// error type such as JoinError or IoError, so the table also pins down which kind each conversion
// picks. Messages are compared whole, so a change of wording fails here.
TEST(ModelError, MessageOfEveryKind) {
  // Given to the tensor, tokenizer and I/O rows as their cause. Their expected texts do not
  // contain "inner", which shows that message() gives the outer error's text alone and leaves the
  // cause to source().
  auto cause = std::make_shared<const AnyError>("inner");
  // The error member is a ModelError by value, so a row may start with another error type and be
  // converted during initialisation.
  struct Case {
    ModelError error;
    Kind kind;
    std::string message;
  };
  // The path row joins a prefix, the system's text with its code and the path. The HTTP row starts
  // from a URL with user-info, a query and a fragment, and expects all three gone from the
  // message.
  const Case cases[] = {
      {ModelError("plain text"), Kind::Any, "plain text"},
      {ModelError(""), Kind::Any, ""},
      {ModelError::path(IoError(std::make_error_code(std::errc::permission_denied)), "/cache/hub"), Kind::PathError,
       "Path Error: Permission denied (os error 13) /cache/hub"},
      {ModelError::unknown_adapter("x"), Kind::UnknownAdapter,
       "The requested adapter is not supported by the model provider: x"},
      {ModelError::adapter_type_mismatch("bert_local", ModelType::Language), Kind::AdapterTypeMismatch,
       "Provider 'bert_local' does not support language operations. This operation requires a language model."},
      {ModelError::adapter_type_mismatch("nim_clip", ModelType::Ocr), Kind::AdapterTypeMismatch,
       "Provider 'nim_clip' does not support OCR operations. This operation requires a OCR model."},
      {ModelError::model_name_not_found("m1"), Kind::ModelNameNotFound, "Model not found: m1"},
      {ModelError::invalid_adapter_type(), Kind::InvalidAdapterType,
       "An invalid adapter type was specified, this should not happen"},
      {ModelError::no_result(), Kind::NoResult, "The model did not output a result, this should not happen"},
      {ModelError::rate_limited(30s), Kind::RateLimited, "Rate limited by model service (retry after 30s)"},
      {ModelError::cache_error(), Kind::CacheError, "There was a problem when reading the cache, this should not happen"},
      {JoinError::panicked("boom"), Kind::JoinError, "task panicked with message \"boom\""},
      {VarError::not_present(), Kind::VarError, "environment variable not found"},
      {TensorError{"shape mismatch", cause}, Kind::TensorError, "shape mismatch"},
      {TokenizerError{AnyError("bad merges", cause)}, Kind::TokenizerError, "bad merges"},
      {HfDownloadError::invalid_path("../x"), Kind::HfDownloadError, "invalid path: ../x"},
      {runtime::egress::EgressError::denied("h.example", "ovra.egress_allowlist"), Kind::EgressError,
       "egress to host \"h.example\" is not permitted by ovra.egress_allowlist"},
      {IoError("disk full", cause), Kind::IoError, "disk full"},
      {json::Error::missing_field("model"), Kind::JsonError, "missing field `model`"},
      {ImageError{"unsupported image format", nullptr}, Kind::ImageError, "unsupported image format"},
      {runtime::http::Error(runtime::http::Error::Kind::Request, "https://u:p@api.example/v1?key=SECRET#f"), Kind::HttpError,
       "error sending request for url (https://api.example/v1)"},
      {ModelServerError::no_provider_match("x"), Kind::ModelServerError,
       "unable to determine an OVRA provider: x"},
  };
  // Collects the distinct kinds so that the count below catches a kind whose row is removed. Two
  // kinds, Any and AdapterTypeMismatch, have two rows each.
  std::set<Kind> kinds;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    kinds.insert(c.kind);
  }
  // The 22 rows less the two repeats give 20. A new kind needs its own row and a higher number
  // here.
  EXPECT_EQ(kinds.size(), 20u);
}

// The unit is the largest one that the duration fills at least once, with the rest as a decimal
// fraction without trailing zeros: 1500us is 1.5ms, while 250ms stays below a second and is not
// written 0.25s. Seconds are the largest unit, so 120s is not turned into minutes, and zero falls
// to nanoseconds.
TEST(ModelError, DurationForms) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {30s, "30s"},      {1500ms, "1.5s"},       {250ms, "250ms"},   {0ns, "0ns"},
      {1s + 1ns, "1.000000001s"}, {1500us, "1.5ms"}, {7us, "7µs"}, {999ns, "999ns"}, {120s, "120s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
  // The message carries the same short form as format_duration, while retry_after() keeps the
  // exact duration for callers that wait.
  EXPECT_EQ(ModelError::rate_limited(1500ms).message(), "Rate limited by model service (retry after 1.5s)");
  EXPECT_EQ(ModelError::rate_limited(2s).retry_after(), std::chrono::nanoseconds(2s));
  // An error built from plain text has no delay, so the result must be tested before it is used.
  EXPECT_FALSE(ModelError("x").retry_after());
}

TEST(ModelError, PathThatIsNotUtf8) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The placeholder replaces the whole path, the
  // readable "/tmp/" part included.
  auto e = ModelError::path(IoError(std::make_error_code(std::errc::no_such_file_or_directory)),
                            std::filesystem::path(std::string("/tmp/\xff\xfe")));
  EXPECT_EQ(e.message(), "Path Error: No such file or directory (os error 2) <Empty path>");
}

TEST(ModelError, CauseIsTheWrappedErrorsOwnCause) {
  // Two levels deep, so that the test can tell a kept chain from one cut after its first cause.
  auto inner = std::make_shared<const AnyError>("connection reset", std::make_shared<const AnyError>("deeper"));
  // Each wrapper takes the same inner error, and source() must skip the wrapped error itself: for
  // TensorError{"t", inner} it gives "connection reset", not "t".
  for (const ModelError& e : {ModelError(TensorError{"t", inner}), ModelError(TokenizerError{AnyError("t", inner)}),
                              ModelError(HfDownloadError::io(IoError("h", inner))), ModelError(IoError("i", inner)),
                              ModelError(ImageError{"i", inner})}) {
    // An ASSERT rather than an EXPECT, because the next lines dereference the pointer.
    ASSERT_NE(e.source(), nullptr) << e.message();
    EXPECT_EQ(e.source()->message(), "connection reset");
    EXPECT_EQ(e.source()->source()->message(), "deeper");
  }
  // HTTP errors chain their own Cause type instead of AnyError, so they are checked apart from the
  // loop above.
  runtime::http::Error h(runtime::http::Error::Kind::Request, "http://h/", std::make_shared<const runtime::http::Cause>("connection refused"));
  EXPECT_EQ(ModelError(h).source()->message(), "connection refused");
  // No cause: the kinds of our own and the wrappers whose errors have none.
  for (const ModelError& e : {ModelError("x"), ModelError(runtime::egress::EgressError::invalid_url("builder error")),
                              ModelError(JoinError::cancelled()), ModelError(VarError::not_unicode("\xff")),
                              ModelError(json::Error("bad")), ModelError::rate_limited(1s)})
    EXPECT_EQ(e.source(), nullptr) << e.message();
}

TEST(ModelError, HttpErrorWithADenialDownItsChainBecomesTheDenial) {
  auto denial = runtime::egress::EgressError::denied("127.0.0.3", "ovra.egress_allowlist");
  // The denial sits two levels below the HTTP error, under "redirect policy", so looking at the
  // first cause alone would not find it.
  auto chain = std::make_shared<const runtime::http::Cause>("redirect policy",
                                                   std::make_shared<const runtime::http::Cause>(denial));
  ModelError e(runtime::http::Error(runtime::http::Error::Kind::Redirect, "http://127.0.0.1/start", chain));
  EXPECT_EQ(e.kind(), Kind::EgressError);
  EXPECT_EQ(e.message(), "egress to host \"127.0.0.3\" is not permitted by ovra.egress_allowlist");
  // The denial replaces the HTTP error completely: neither the redirect text nor the chain above
  // it survives as a cause.
  EXPECT_EQ(e.source(), nullptr);

  // The counterpart with the same HTTP kind but no denial in the chain: it stays an HttpError and
  // keeps its cause.
  ModelError plain(runtime::http::Error(runtime::http::Error::Kind::Redirect, "http://127.0.0.1/start",
                               std::make_shared<const runtime::http::Cause>("too many redirects")));
  EXPECT_EQ(plain.kind(), Kind::HttpError);
  EXPECT_EQ(plain.message(), "error following redirect for url (http://127.0.0.1/start)");
  EXPECT_EQ(plain.source()->message(), "too many redirects");
}

TEST(HttpError, MessagesShowNoCredential) {
  struct Case {
    runtime::http::Error error;
    std::string message;
  };
  // Codes in the 400s read as client errors and those in the 500s as server errors. 599 has no
  // standard reason phrase, so the number stands alone, and an empty URL drops the "for url" part.
  // Port and path are kept, as they help to find the failing call.
  const Case cases[] = {
      {runtime::http::Error::status("https://gen.example/v1beta/models/g:generateContent?key=AIzaSECRET", 404),
       "HTTP status client error (404 Not Found) for url (https://gen.example/v1beta/models/g:generateContent)"},
      {runtime::http::Error::status("http://user:pw@h.example:8080/x?sig=abc", 503),
       "HTTP status server error (503 Service Unavailable) for url (http://h.example:8080/x)"},
      {runtime::http::Error::status("http://h/", 599), "HTTP status server error (599) for url (http://h/)"},
      {runtime::http::Error(runtime::http::Error::Kind::Builder, ""), "builder error"},
      {runtime::http::Error(runtime::http::Error::Kind::Body, "http://h/a"), "request or response body error for url (http://h/a)"},
      {runtime::http::Error(runtime::http::Error::Kind::Decode, "http://h/a"), "error decoding response body for url (http://h/a)"},
      {runtime::http::Error(runtime::http::Error::Kind::Upgrade, "http://h/a"), "error upgrading connection for url (http://h/a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // Texts the URL parser refuses lose their query and user-info all the same.
  EXPECT_EQ(runtime::http::display_url("not a url?key=1"), "not a url");
  // The scheme is unknown, yet the user-info before the @ and the query after the ? are still cut.
  EXPECT_EQ(runtime::http::display_url("zz://me:secret@host/p?x"), "zz://host/p");
}

}  // namespace
