// Safetensors files: each way a header can be damaged is its own error kind, and half and bfloat16
// values widen to what numpy reads.
#include "model/tensor/safetensors.hpp"

#include "runtime/tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <optional>

using namespace ovra::model;
using namespace ovra::model::tensor;

namespace {

// Sub-paths are joined to this root with `/`, so they must stay relative: an absolute right-hand
// side would replace the root.
const std::filesystem::path FIXTURES(OVRA_TEST_LOCAL_FIXTURES);

std::filesystem::path damaged(const std::string& kind) {
  return FIXTURES / "hub/ovra-damaged" / kind / "main/model.safetensors";
}

TEST(Safetensors, EachDamageIsItsOwnKind) {
  struct Case {
    std::string fixture;
    TensorErrorKind kind;
  };
  // Thirteen fixtures cover twelve kinds: `overflow` and `zero-dim-overflow` both end in Overflow,
  // since a zero dimension must not hide that the other sizes multiply out of range.
  const Case cases[] = {
      {"header-too-small", TensorErrorKind::HeaderTooSmall},
      {"header-too-large", TensorErrorKind::HeaderTooLarge},
      {"invalid-header-length", TensorErrorKind::InvalidHeaderLength},
      {"not-utf8", TensorErrorKind::InvalidHeaderUtf8},
      {"not-json", TensorErrorKind::InvalidHeaderJson},
      {"not-object-start", TensorErrorKind::InvalidHeaderStart},
      {"invalid-tensor-info", TensorErrorKind::InvalidTensorInfo},
      {"invalid-offset", TensorErrorKind::InvalidOffset},
      {"incomplete-buffer", TensorErrorKind::MetadataIncompleteBuffer},
      {"shape-mismatch", TensorErrorKind::ShapeBufferMismatch},
      {"overflow", TensorErrorKind::Overflow},
      {"misaligned-slice", TensorErrorKind::MisalignedSlice},
      {"zero-dim-overflow", TensorErrorKind::Overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto f = SafetensorsFile::open(damaged(c.fixture));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, c.kind) << f.error().text;
    // The kind alone does not tell which file is bad, so the text has to carry the full path.
    EXPECT_NE(f.error().text.find(damaged(c.fixture).string()), std::string::npos) << f.error().text;
    // The kind survives the trip into the model layer's error.
    ModelError e = f.error();
    EXPECT_EQ(e.kind(), ModelError::Kind::TensorError);
  }
}

TEST(Safetensors, AGoodFileListsItsTensorsAndRefusesAbsentOnes) {
  auto f = SafetensorsFile::open(FIXTURES / "hub/ovra-fixtures/bert-tiny/main/model.safetensors");
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_TRUE(f->contains("embeddings.word_embeddings.weight"));
  auto view = f->tensor("embeddings.word_embeddings.weight");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->dtype, Dtype::F32);
  EXPECT_EQ(view->shape.at(1), 32u);
  // An F32 element takes four bytes, so the view's byte count is checked against the element count
  // of its shape.
  EXPECT_EQ(view->data.size(), view->elements() * 4);
  auto absent = f->tensor("no.such.weight");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, TensorErrorKind::TensorNotFound);
  // Widening looks the name up too, and must report an absent tensor the same way instead of
  // giving an empty vector.
  EXPECT_EQ(f->to_f32("no.such.weight").error().kind, TensorErrorKind::TensorNotFound);

  auto missing = SafetensorsFile::open(FIXTURES / "no-such-file.safetensors");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TensorErrorKind::Io);
}

// A header length that claims a 99 MB header in a file of a few bytes is refused without reading
// past the file's end; an empty file is too small.
TEST(Safetensors, LengthsBeyondTheFileAreRefused) {
  ovra::testing::TempDir dir;
  struct Case {
    std::string bytes;
    std::optional<TensorErrorKind> kind;
  };
  // The format opens with the header's length as eight little-endian bytes: 99,000,000 is
  // 0x05E69EC0, so `claim` becomes C0 9E E6 05 and four zero bytes.
  std::string claim(8, '\0');
  std::uint64_t n = 99'000'000;
  for (int i = 0; i < 8; ++i) claim[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  // The third case is the smallest good file: length 2, then `{}`. Its string needs the explicit
  // size of 10, because without it the literal would end at its first zero byte.
  for (const Case& c :
       {Case{"", TensorErrorKind::HeaderTooSmall}, Case{claim + "{}", TensorErrorKind::InvalidHeaderLength},
        Case{std::string("\x02\0\0\0\0\0\0\0{}", 10), std::nullopt}}) {
    auto path = dir.path / "f.safetensors";
    // The stream is a temporary, closed at the end of this statement and so before `open` reads
    // the path. The cases share one file name, hence the truncation.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    auto f = SafetensorsFile::open(path);
    if (!c.kind) {
      ASSERT_TRUE(f) << f.error().text;
      EXPECT_TRUE(f->names().empty());
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind, c.kind);
    }
  }
}

TEST(Safetensors, HalfAndBfloatWidenAsNumpyReadsThem) {
  auto f = SafetensorsFile::open(FIXTURES / "reference/widening.safetensors");
  ASSERT_TRUE(f) << f.error().text;
  for (std::string name : {"f16", "bf16"}) {
    SCOPED_TRACE(name);
    auto got = f->to_f32(name);
    auto want = f->to_f32(name + "_as_f32");
    ASSERT_TRUE(got && want);
    ASSERT_EQ(got->size(), want->size());
    // Bits are compared because float equality would reject a NaN that widened correctly and would
    // accept -0.0 for 0.0.
    for (std::size_t i = 0; i < got->size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*got)[i]), std::bit_cast<std::uint32_t>((*want)[i])) << i;
  }
}

}  // namespace
