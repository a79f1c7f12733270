/*
 * Checks the reader for safetensors images: an 8-byte header length, a JSON header, then a data
 * buffer that the header's offsets point into. Malformed and badly tiled images are made by hand
 * with `raw_image`, while well-formed ones come from `safetensors_image`. An image enters through
 * `SafetensorsFile::from_bytes`, or through `open` for a path, and header and offset faults must
 * surface there. Shape, dtype and name mismatches surface later, in `read_f32`. Errors are plain
 * strings, compared in full or by prefix.
 */
#include "embed/safetensors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "embed/tiny_bert.h"

namespace qel::embed {
namespace {

// Builds an image from raw header text and a buffer of zero bytes, with nothing validated.
// `UINT64_MAX` as the declared length means "use the true header size", so a test of a huge length
// has to pass a different value.
std::vector<std::uint8_t> raw_image(const std::string& header, std::size_t data_bytes,
                                    std::uint64_t declared_len = UINT64_MAX) {
  const std::uint64_t len = declared_len == UINT64_MAX ? header.size() : declared_len;
  // Copies the length in the machine's own byte order, which equals the format's little-endian
  // order on a little-endian host.
  std::string bytes(reinterpret_cast<const char*>(&len), 8);
  bytes += header;
  bytes.append(data_bytes, '\0');
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(SafetensorsFile, RejectsMalformedHeadersWithoutReadingOutOfBounds) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> image;
    std::string expected_prefix;
  };
  // Two rows guard against 64-bit wraparound. A header length of 2^64 - 2 plus the 8 length bytes
  // would wrap to 6 and seem to fit. A shape of 2^32 by 2^32 has 2^64 elements, which wraps to 0
  // and would match the empty span [0, 0]. The size mismatch row is plain arithmetic: two F32
  // values need 8 bytes, but the offsets span 4.
  const std::vector<Case> cases = {
      {"empty file", {}, "safetensors file of 0 bytes is too small"},
      {"short length", {1, 0, 0}, "safetensors file of 3 bytes is too small"},
      {"length past end", raw_image("{}", 0, 3), "safetensors header length 3 exceeds the 2 bytes"},
      {"huge length", raw_image("{}", 0, UINT64_MAX - 1), "safetensors header length 18446744073709551614 exceeds"},
      {"not json", raw_image("{\"a\":", 0), "safetensors header is not valid JSON: "},
      {"not an object", raw_image("[1,2]", 0), "safetensors header is not a JSON object"},
      {"entry not object", raw_image(R"({"t": 3})", 0), "safetensors entry t: not a JSON object"},
      {"no dtype", raw_image(R"({"t": {"shape": [1], "data_offsets": [0, 4]}})", 4),
       "safetensors entry t: missing dtype"},
      {"negative dim", raw_image(R"({"t": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]}})", 4),
       "safetensors entry t: shape holds a value that is not a size"},
      {"float dim", raw_image(R"({"t": {"dtype": "F32", "shape": [1.0], "data_offsets": [0, 4]}})", 4),
       "safetensors entry t: shape holds a value that is not a size"},
      {"one offset", raw_image(R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0]}})", 4),
       "safetensors entry t: data_offsets must be two sizes"},
      {"end past buffer", raw_image(R"({"t": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})", 4),
       "safetensors entry t: data_offsets [0, 8] fall outside the 4-byte data buffer"},
      {"begin after end", raw_image(R"({"t": {"dtype": "U8", "shape": [0], "data_offsets": [4, 2]}})", 4),
       "safetensors entry t: data_offsets [4, 2] fall outside"},
      {"size mismatch", raw_image(R"({"t": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4]}})", 4),
       "safetensors entry t: shape [2] of F32 needs 8 bytes but data_offsets span 4"},
      {"overflowing shape",
       raw_image(R"({"t": {"dtype": "F64", "shape": [4294967296, 4294967296], "data_offsets": [0, 0]}})", 0),
       "safetensors entry t: shape is too large"},
  };
  for (const Case& c : cases) {
    auto file = SafetensorsFile::from_bytes(c.image);
    ASSERT_FALSE(file.ok()) << c.what;
    // Compares only the start of the message, because the JSON row ends in the parser's own text.
    EXPECT_EQ(file.error().rfind(c.expected_prefix, 0), 0u) << c.what << ": " << file.error();
  }
}

// Sorted by offset, the tensors must cover the data buffer with no gap, no overlap and nothing
// left over. This is what exposes a wrong header length that still leaves parseable JSON.
TEST(SafetensorsFile, TensorsMustTileTheDataBufferExactly) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> image;
    std::string expected;  // empty: accepted
  };
  // The header padded with one blank, as writers pad it to a multiple of 8.
  const std::string padded = R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}} )";
  // In the row with the length one byte short, the padding blank falls into the data buffer,
  // making it 5 bytes. Tensor `t` still claims [0, 4], which leaves [4, 5) unowned. Empty tensors
  // are fine at a boundary such as [4, 4] between two neighbours, but not inside another's range.
  // When two tensors claim the same bytes, the report follows name order: `b` overlaps `a`,
  // although the header lists `b` first.
  const std::vector<Case> cases = {
      {"one tensor", raw_image(R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})", 4), ""},
      {"nothing at all", raw_image("{}", 0), ""},
      {"empty tensors at both ends and in between",
       raw_image(R"({"z": {"dtype": "U8", "shape": [0], "data_offsets": [4, 4]},
                     "b": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]},
                     "a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
                     "e": {"dtype": "F32", "shape": [0], "data_offsets": [0, 0]},
                     "f": {"dtype": "F32", "shape": [0], "data_offsets": [8, 8]}})",
                 8),
       ""},
      {"unknown dtype filling its place",
       raw_image(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
                     "q": {"dtype": "F4_E2M1", "shape": [3], "data_offsets": [4, 6]}})",
                 6),
       ""},
      {"header length one byte short: every tensor one byte off", raw_image(padded, 4, padded.size() - 1),
       "safetensors data buffer bytes [4, 5) belong to no tensor (after t)"},
      {"bytes after the last tensor", raw_image(R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})", 8),
       "safetensors data buffer bytes [4, 8) belong to no tensor (after t)"},
      {"data but no tensor", raw_image("{}", 3), "safetensors data buffer bytes [0, 3) belong to no tensor"},
      {"gap at the start", raw_image(R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})", 8),
       "safetensors data buffer bytes [0, 4) belong to no tensor (before t)"},
      {"gap between two",
       raw_image(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
                     "b": {"dtype": "F32", "shape": [1], "data_offsets": [8, 12]}})",
                 12),
       "safetensors data buffer bytes [4, 8) belong to no tensor (before b)"},
      {"overlap",
       raw_image(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                     "b": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})",
                 8),
       "safetensors entry b: data_offsets [4, 8] overlap those of a"},
      {"two names for the same bytes",
       raw_image(R"({"b": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
                     "a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})",
                 4),
       "safetensors entry b: data_offsets [0, 4] overlap those of a"},
      {"an empty tensor inside another",
       raw_image(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                     "e": {"dtype": "F32", "shape": [0], "data_offsets": [4, 4]}})",
                 8),
       "safetensors entry e: data_offsets [4, 4] overlap those of a"},
  };
  for (const Case& c : cases) {
    auto file = SafetensorsFile::from_bytes(c.image);
    if (c.expected.empty()) {
      EXPECT_TRUE(file.ok()) << c.what << ": " << file.error();
    } else {
      ASSERT_FALSE(file.ok()) << c.what;
      // The full text is compared here, so the byte range and the tensor named in the message are
      // both pinned.
      EXPECT_EQ(file.error(), c.expected) << c.what;
    }
  }
}

TEST(SafetensorsFile, ReadsUnalignedTensorsAndAcceptsUnknownDtypesItNeverReads) {
  testing::TensorMap tensors;
  tensors["a"] = {{2, 3}, {1.5f, -2.0f, 3.25f, 4.0f, 5.0f, -6.5f}};
  tensors["b"] = {{1}, {7.0f}};
  // The helper stores three floats under this dtype, a span of 12 bytes. The reader cannot check
  // that size against a dtype it does not know and must still accept the file.
  tensors["z_future"] = {{3}, {0, 0, 0}, "F4_E2M1"};  // unknown: offsets checked only
  // Four consecutive pads move the start of the data through every remainder modulo 4, whatever
  // the header's length, so both aligned and unaligned reads are covered.
  for (std::size_t pad : {0u, 1u, 2u, 3u}) {
    auto file = SafetensorsFile::from_bytes(testing::safetensors_image(tensors, pad));
    ASSERT_TRUE(file.ok()) << file.error();
    const std::uint64_t shape[] = {2, 3};
    auto a = file->read_f32("a", shape);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(*a, tensors["a"].values) << "pad " << pad;
    // Also six elements, so comparing element counts would not catch it; the dimensions themselves
    // must match in order.
    const std::uint64_t wrong[] = {3, 2};
    EXPECT_EQ(file->read_f32("a", wrong).error(), "shape mismatch for a, expected [3, 2], got [2, 3]");
    // Matches the stored shape of `z_future`, so the dtype is the only thing left to object to.
    const std::uint64_t three[] = {3};
    EXPECT_EQ(file->read_f32("z_future", three).error(), "unexpected dtype for z_future, expected F32, got F4_E2M1");
    EXPECT_EQ(file->read_f32("nope", three).error(), "cannot find tensor nope");
  }
}

TEST(SafetensorsFile, OpensThroughAReadOnlyMapping) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("qel_st_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "model.safetensors").string();
  testing::TensorMap tensors;
  tensors["w"] = {{4}, {1, 2, 3, 4}};
  auto image = testing::safetensors_image(tensors, 1);
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before it is opened below.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Leaves only read permission for the owner, so `open` must not ask for write access.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  {
    // The inner scope ends the life of the mapping before the directory is removed at the end of
    // the test.
    auto file = SafetensorsFile::open(path);
    ASSERT_TRUE(file.ok()) << file.error();
    // Reading through the moved-to object shows that the tensor table and the bytes it refers to
    // stay valid after a move.
    SafetensorsFile moved = std::move(file).value();  // the mapping moves with it
    const std::uint64_t shape[] = {4};
    EXPECT_EQ(*moved.read_f32("w", shape), (std::vector<float>{1, 2, 3, 4}));
  }
  auto missing = SafetensorsFile::open((dir / "absent.safetensors").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos);
  auto directory = SafetensorsFile::open(dir.string());
  ASSERT_FALSE(directory.ok());
  // An empty file cannot be mapped but must fail as a format error.
  const auto empty = (dir / "empty.safetensors").string();
  std::ofstream(empty).close();
  // Mapping zero bytes fails with a system error on Linux, so the size has to be dealt with
  // separately to give the same message that an empty image gets from `from_bytes`.
  auto empty_file = SafetensorsFile::open(empty);
  ASSERT_FALSE(empty_file.ok());
  EXPECT_EQ(empty_file.error(), "safetensors file of 0 bytes is too small to hold a header length");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::embed
