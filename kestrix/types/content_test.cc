/*
 * Checks media parts from both ends: the lookup that turns a path into a MIME type and part kind,
 * and the validation, byte counts and printed forms of finished parts. Refusals are compared by
 * message or by the kind held in the typed error. One test changes the process-wide size limit and
 * must put it back, since other tests in the same run read the same variable.
 */
#include "kestrix/content.h"

#include <gtest/gtest.h>

#include "kestrix/types.h"

namespace kestrix {
namespace {

// Fills the fields directly and validates nothing, so a test can build contradictory parts, such
// as one with both data and a URL. `data` must already be base64 where a byte count matters.
ContentPart Part(std::string type, std::string mime, std::string data, std::string url = "") {
  ContentPart p;
  p.Type = std::move(type);
  p.MimeType = std::move(mime);
  p.Data = std::move(data);
  p.URL = std::move(url);
  return p;
}

TEST(ContentPartTest, MediaTable) {
  struct Case {
    const char* path;
    const char* mime;  // nullptr: not media
    const char* type;
  };
  // The rows fix three edge rules: case does not matter, a name that is nothing but an extension
  // still matches, and a dot in a directory name does not count.
  const Case cases[] = {
      {"/x/photo.JPG", "image/jpeg", "image"},
      {"doc.PdF", "application/pdf", "file"},
      {"a/b/song.mp3", "audio/mpeg", "audio"},
      {"v.WAV", "audio/wav", "audio"},
      {".png", "image/png", "image"},
      {"notes.txt", nullptr, nullptr},
      {"README", nullptr, nullptr},
      {"x.tar.gz", nullptr, nullptr},
      {"dir.png/file", nullptr, nullptr},
      {"clip.mp4", nullptr, nullptr},
      {"pic.svg", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto e = lookupMedia(c.path);
    if (c.mime == nullptr) {
      EXPECT_FALSE(e) << c.path;
    } else {
      // Must stop the test when the lookup fails, because the next lines dereference the result.
      ASSERT_TRUE(e) << c.path;
      EXPECT_EQ(e->mime, c.mime) << c.path;
      EXPECT_EQ(e->partType, c.type) << c.path;
    }
  }
}

TEST(ContentPartTest, ValidateOrderAndTexts) {
  ContentPart text = Text("hi");
  text.Data = "AAAA";
  text.URL = "http://x";
  EXPECT_FALSE(text.Validate(0));  // text parts are never checked further

  auto both = Part("image", "image/png", "AAAA", "http://x").Validate(0);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->message(),
            "kestrix: a \"image\" part carries both data and url — exactly one is allowed");
  EXPECT_EQ(AsPartError(*both)->Kind, "both");
  EXPECT_EQ(AsPartError(*Part("image", "image/png", "").Validate(0))->Kind, "neither");
  // With a URL alone the exactly-one rule is met, so the check gets as far as the missing MIME
  // type.
  EXPECT_EQ(AsPartError(*Part("file", "", "", "http://x").Validate(0))->Kind, "mime");

  // 10 decoded bytes.
  ContentPart ten = Part("image", "image/png", base64Encode("0123456789"));
  // Ten bytes take 16 base64 characters, padding included; the count is of the decoded bytes.
  EXPECT_EQ(ten.Bytes(), 10);
  // The limit is inclusive: 10 bytes pass a limit of 10 and fail a limit of 9. Zero and negative
  // limits turn the size check off.
  EXPECT_FALSE(ten.Validate(10));
  EXPECT_FALSE(ten.Validate(0));
  EXPECT_FALSE(ten.Validate(-1));
  auto size = ten.Validate(9);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->message(), "kestrix: part is 10 decoded bytes, over the 9 byte limit");
  EXPECT_EQ(AsPartError(*size)->Kind, "size");
}

TEST(ContentPartTest, BytesAndString) {
  // Data that does not decode counts as 0 bytes instead of raising an error.
  EXPECT_EQ(Part("image", "image/png", "not base64!").Bytes(), 0);
  EXPECT_EQ(Part("image", "image/png", "", "http://x").Bytes(), 0);
  EXPECT_EQ(Part("image", "image/png", "QUJD\r\nREVG").Bytes(), 6);  // line breaks skipped
  // `chars` counts bytes, not characters: the accented letter takes two, so five characters give
  // 6.
  EXPECT_EQ(Text("caf\xC3\xA9s").String(), "{type:text, chars:6}");
  EXPECT_EQ(Part("image", "image/png", base64Encode("abc")).String(),
            "{type:image, mimeType:image/png, bytes:3}");
  // Only the presence of a URL is printed, never the address, so it cannot leak through this text.
  EXPECT_EQ(Part("image", "image/png", "", "http://secret").String(),
            "{type:image, mimeType:image/png, url}");
  EXPECT_EQ(describePart(Part("audio", "audio/wav", base64Encode("12345"))),
            "audio (audio/wav, 5 bytes)");
}

TEST(ContentPartTest, EncodeBytesLimit) {
  DefaultMaxPartBytes = 4;
  ContentPart ok = encodeBytes("abcd", "image/png", "image");
  ContentPart refused = encodeBytes("abcde", "image/png", "image");
  // Reset before the first assertion, because a failing ASSERT_TRUE leaves the test at once and
  // would keep the limit of 4 for later tests.
  DefaultMaxPartBytes = 0;
  EXPECT_FALSE(ok.Err());
  EXPECT_EQ(ok.Data, "YWJjZA==");
  ASSERT_TRUE(refused.Err());
  // A refused part carries its error and none of the content.
  EXPECT_TRUE(refused.Type.empty() && refused.MimeType.empty() && refused.Data.empty());
  EXPECT_EQ(refused.Err()->message(), "kestrix: part is 5 decoded bytes, over the 4 byte limit");
  // Validate returns the refusal first, whatever the limit.
  EXPECT_EQ(refused.Validate(0)->message(), refused.Err()->message());
  EXPECT_FALSE(encodeBytes("abcde", "image/png", "image").Err());
}

TEST(ContentPartTest, JSONForm) {
  EXPECT_EQ(Json(Text("hi")).dump(), R"({"type":"text","text":"hi"})");
  // The type is written even when it is empty; the other fields are left out.
  EXPECT_EQ(Json(ContentPart{}).dump(), R"({"type":""})");
  UnsupportedPartError e{"audio", "", "anthropic"};
  EXPECT_EQ(e.Error(),
            "kestrix: the \"anthropic\" style has no block for a \"audio\" part ((no mime type))");
}

}  // namespace
}  // namespace kestrix
