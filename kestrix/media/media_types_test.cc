#include "kestrix/media/media_types.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(MediaMime, ExtensionOrKind) {
  struct Case {
    std::string kind, url, want;
  };
  const Case cases[] = {
      {"video", "https://cdn.example/out/Result.PNG?sig=a.mp3#x", "image/png"},
      {"image", "https://cdn.example/a/b/photo.JPEG", "image/jpeg"},
      {"image", "https://cdn.example/clip.mov", "video/quicktime"},
      {"video", "https://cdn.example/voice.m4a", "audio/mp4"},
      // No file name: the host's dots never count, a path ending in "/" has an empty name.
      {"audio", "https://cdn.example.mp3", "audio/mpeg"},
      {"image", "https://cdn.example.gif/", "image/png"},
      {"video", "https://cdn.example/dir.mp3/", "video/mp4"},
      // Only the last extension counts; unknown ones fall back to the kind.
      {"image", "https://cdn.example/a.png.tar.gz", "image/png"},
      {"audio", "https://cdn.example/song", "audio/mpeg"},
      {"video", "https://cdn.example/x.", "video/mp4"},
      {"audio", "https://cdn.example/.mp3", "audio/mpeg"},
      // Dots in the query or fragment are ignored.
      {"video", "https://cdn.example/file?name=a.png", "video/mp4"},
      {"image", "https://cdn.example/file#a.webp", "image/png"},
      // A data URL has no "://" and no dot after its last "/".
      {"audio", "data:image/png;base64,iVBORw0KGgo=", "audio/mpeg"},
      // Relative paths and bare names.
      {"video", "out/frame.webp", "image/webp"},
      {"image", "take.flac", "audio/flac"},
      // Kinds compare exactly.
      {"Image", "https://cdn.example/x", "video/mp4"},
      {"", "", "video/mp4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mediaMime(c.kind, c.url), c.want) << c.kind << " " << c.url;
  }
}

TEST(MediaMime, TableHasThirteenRowsAndNoDocuments) {
  EXPECT_EQ(mediaMimes().size(), 13u);
  EXPECT_FALSE(mediaMimes().contains("pdf"));
  EXPECT_EQ(mediaMimes().at("ogg"), "audio/ogg");
}

}  // namespace
}  // namespace kestrix
