/*
 * Runs message lists built by hand through emitMessages, and single parts through encodePart, then
 * compares the JSON or the error that comes back. Image and ToolMsg build the input, the latter by
 * way of withToolParts, and Emit unwraps the result so that a test can index the list that would
 * be sent. Log output is caught with a scoped capture, and the one global a test changes,
 * DefaultMaxPartBytes, is put back within that test.
 */
#include "kestrix/client/emit.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace kestrix {
namespace {

// The hex escape ends at "P", which is no hex digit, so eight bytes are encoded.
const std::string kPNG = base64Encode("\x89PNG....");

// Sets Data and leaves URL empty, since a part with both is refused. Other tests start from this
// part and change its type.
ContentPart Image(std::string data = kPNG) {
  ContentPart p;
  p.Type = "image";
  p.MimeType = "image/png";
  p.Data = std::move(data);
  return p;
}

Json ToolMsg(const std::string& id, const std::string& content, std::vector<ContentPart> parts,
             const std::string& name = "shot") {
  Json m{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
  withToolParts(m, parts, name);
  return m;
}

// EXPECT_TRUE records a failure but lets the function go on, so the early return keeps the failed
// result from being dereferenced. A nullopt stands for "send the list as it is" and gives back the
// input.
Messages Emit(const Messages& in, std::string_view style = "openai", int64_t limit = 0,
              std::string_view policy = "") {
  auto out = emitMessages(style, limit, policy, in);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  if (!out) return {};
  return *out ? **out : in;
}

TEST(EmitTest, NoPartsIsReturnedUnchanged) {
  Messages in = {Json{{"role", "user"}, {"content", "hi"}},
                 Json{{"role", "tool"}, {"tool_call_id", "1"}, {"content", "x"}}};
  for (auto style : {"openai", "anthropic"}) {
    auto out = emitMessages(style, 0, "", in);
    ASSERT_TRUE(out);
    // The dereference tests the inner optional: the call succeeds but carries no list, which an
    // equal copy would not satisfy.
    EXPECT_FALSE(*out) << style;
  }
}

TEST(EmitTest, OpenAIMovesToolMediaIntoOneUserMessage) {
  Json assistant{{"role", "assistant"}, {"content", "next"}};
  // The media message goes between the tool message and the assistant message, so two messages
  // become three.
  Messages out = Emit({ToolMsg("c1", "shot taken", {Image()}), assistant});
  ASSERT_EQ(out.size(), 3u);
  // "parts" and "name" are gone, and the content stays a plain string because the image was moved
  // out.
  EXPECT_EQ(out[0], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "shot taken"}}));
  Json expectUser{
      {"role", "user"},
      {"content",
       Json::array({Json{{"type", "text"}, {"text", "Output of tool shot (c1):"}},
                    Json{{"type", "image_url"},
                         {"image_url", Json{{"url", "data:image/png;base64," + kPNG}}}}})}};
  EXPECT_EQ(out[1], expectUser);
  EXPECT_EQ(out[2], assistant);

  // Two consecutive tool messages share one user message, which ends the list.
  out = Emit({ToolMsg("a", "", {Image()}), ToolMsg("b", "", {Image()})});
  ASSERT_EQ(out.size(), 3u);
  const Json& user = out[2];
  // Each tool message adds a label and an image, so the labels sit at 0 and 2.
  ASSERT_EQ(user["content"].size(), 4u);
  EXPECT_EQ(user["content"][0]["text"], "Output of tool shot (a):");
  EXPECT_EQ(user["content"][2]["text"], "Output of tool shot (b):");
}

// Text needs no user message: it stays in the tool message, whose content turns from a string into
// a list. The empty string is kept as the first block.
TEST(EmitTest, OpenAIToolTextPartsBecomeBlocks) {
  Messages out = Emit({ToolMsg("c", "", {Text("extra")})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["content"], Json::array({Json{{"type", "text"}, {"text", ""}},
                                            Json{{"type", "text"}, {"text", "extra"}}}));
  EXPECT_FALSE(out[0].contains("parts"));
  EXPECT_FALSE(out[0].contains("name"));
}

TEST(EmitTest, UnsupportedPartsByPolicy) {
  ContentPart fileByURL;
  fileByURL.Type = "file";
  fileByURL.MimeType = "application/pdf";
  fileByURL.URL = "https://x/doc.pdf";
  Json placeholder{{"type", "text"},
                   {"text", "[unsupported file part (application/pdf, 0 bytes)]"}};
  {
    base::ScopedLogCapture log;
    // Both parts are replaced but share one warning. The label takes index 0, so the placeholders
    // follow at 1 and 2.
    Messages out = Emit({ToolMsg("c", "", {fileByURL, fileByURL})});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["content"][1], placeholder);
    EXPECT_EQ(out[1]["content"][2], placeholder);
    std::string text = log.Text();
    // "2006/01/02 15:04:05 [kestrix] ...", the shape of every other line of the service.
    ASSERT_GT(text.size(), 30u);
    // The timestamp fills positions 0 to 18, so the tag starts at 19.
    EXPECT_EQ(text.substr(19, 11), " [kestrix] ") << text;
    EXPECT_EQ(text.substr(4, 1) + text.substr(7, 1) + text.substr(13, 1), "//:") << text;
    EXPECT_NE(text.find(" — replaced with a text placeholder"), std::string::npos);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line per encoding: " << text;
  }
  // With the empty policy, a part in a message's own content fails the call, while the same part
  // on a tool message became a placeholder. "text" gives a placeholder here too, and "error"
  // refuses even the tool part.
  Messages inContent = {Json{{"role", "user"}, {"content", Json::array({Json(fileByURL)})}}};
  auto failed = emitMessages("openai", 0, "", inContent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "kestrix: the \"openai\" style has no block for a \"file\" part (application/pdf)");
  EXPECT_EQ(Emit(inContent, "openai", 0, "text")[0]["content"][0], placeholder);
  EXPECT_FALSE(emitMessages("openai", 0, "error", {ToolMsg("c", "", {fileByURL})}));
}

TEST(EmitTest, SizeLimitAndInvalidParts) {
  // The limit counts decoded bytes: 101 here, although the base64 text is 136 characters long.
  ContentPart big = Image(base64Encode(std::string(101, 'x')));
  base::ScopedLogCapture log;
  Messages out = Emit({ToolMsg("c", "", {big})}, "openai", 100);
  EXPECT_EQ(out[1]["content"][1]["text"], "[unsupported image part (image/png, 101 bytes)]");
  EXPECT_NE(log.Text().find("part is 101 decoded bytes, over the 100 byte limit"),
            std::string::npos);
  auto failed = emitMessages("openai", 100, "",
                             {Json{{"role", "user"}, {"content", Json::array({Json(big)})}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(AsPartError(failed.error())->Kind, "size");

  // Data together with a URL makes the part invalid rather than unsupported, so no policy can turn
  // it into a placeholder.
  ContentPart both = Image();
  both.URL = "https://x";
  for (auto style : {"openai", "anthropic"}) {
    for (auto policy : {"", "text", "error"}) {
      Messages in = {Json{{"role", "user"}, {"content", Json::array({Json(both)})}}};
      auto r = emitMessages(style, 0, policy, in);
      ASSERT_FALSE(r) << style << policy;
      EXPECT_EQ(AsPartError(r.error())->Kind, "both");
    }
  }
  // A refused part in a transcript fails the encoding too; it is never sent.
  DefaultMaxPartBytes = 2;
  // Three bytes against a default limit of 2 give a refused part. The refusal travels with the
  // part, so the encoding fails although its own limit is 0.
  ContentPart refused = encodeBytes("abc", "image/png", "image");
  // Reset before the assertions, so a failing one can't leave the limit set for later tests.
  DefaultMaxPartBytes = 0;
  auto r = emitMessages("openai", 0, "text", {ToolMsg("c", "", {refused})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kestrix: part is 3 decoded bytes, over the 2 byte limit");
}

TEST(EmitTest, OpenAIFileAndAudioBlocks) {
  ContentPart file = Image(base64Encode("%PDF"));
  file.Type = "file";
  file.MimeType = "application/pdf";
  auto block = encodePart("openai", file);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["file"]["filename"], "file");
  struct Case {
    const char* mime;
    const char* format;
  };
  // A known audio type is shortened to its format; a type outside audio/ comes through whole.
  for (auto c :
       {Case{"audio/x-wav", "wav"}, Case{"audio/ogg", "ogg"}, Case{"video/mp4", "video/mp4"}}) {
    ContentPart audio = Image();
    audio.Type = "audio";
    audio.MimeType = c.mime;
    auto b = encodePart("openai", audio);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["input_audio"]["format"], c.format);
  }
}

TEST(EmitTest, AnthropicToolResultBlocks) {
  // Unlike the OpenAI style, the image stays inside the tool_result, after the old string content
  // as a text block.
  Json block{
      {"type", "tool_result"}, {"tool_use_id", "u1"}, {"content", "seen"}, {"is_error", false}};
  withToolParts(block, {Image()}, "shot");
  Json other{{"type", "text"}, {"text", "hello"}};
  Messages out =
      Emit({Json{{"role", "user"}, {"content", Json::array({block, other})}}}, "anthropic");
  Json want{{"type", "tool_result"},
            {"tool_use_id", "u1"},
            {"content", Json::array({Json{{"type", "text"}, {"text", "seen"}},
                                     Json{{"type", "image"},
                                          {"source", Json{{"type", "base64"},
                                                          {"media_type", "image/png"},
                                                          {"data", kPNG}}}}})},
            {"is_error", false}};
  EXPECT_EQ(out[0]["content"][0], want);
  EXPECT_EQ(out[0]["content"][1], other);
}

TEST(EmitTest, ProviderBlocksAreNotParts) {
  Json msg{
      {"role", "user"},
      {"content", Json::array({Json{{"type", "image_url"}, {"image_url", Json{{"url", "x"}}}}})}};
  EXPECT_FALSE(anyParts({msg}));
  // "image" is also a neutral part type, so this block counts as a part, and fails because it has
  // neither data nor a URL.
  Json sourceOnly{{"role", "user"},
                  {"content", Json::array({Json{{"type", "image"}, {"source", Json::object()}}})}};
  auto r = emitMessages("anthropic", 0, "", {sourceOnly});
  ASSERT_FALSE(r);
  EXPECT_EQ(AsPartError(r.error())->Kind, "neither");
}

TEST(EmitTest, AllowlistRows) {
  EXPECT_TRUE(allowedBlock("openai", "image_url"));
  EXPECT_FALSE(allowedBlock("openai", "image"));
  EXPECT_FALSE(allowedBlock("anthropic", "image_url"));
  EXPECT_EQ(styleKey(""), "openai");
  EXPECT_EQ(styleKey("Anthropic"), "openai");
}

}  // namespace
}  // namespace kestrix
