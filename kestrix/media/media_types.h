// The file types of generated media: a media-generation API hands back its results as URLs, and
// each one is labelled with a MIME type taken from the URL's file extension, or, when the URL
// names no known extension, from the kind of media that was asked for.
//
// The table is fixed at start and only read afterwards; everything here is safe from any thread.
#ifndef RUVO_KESTRIX_MEDIA_MEDIA_TYPES_H_
#define RUVO_KESTRIX_MEDIA_MEDIA_TYPES_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestrix {

// Lower-case file extension (without the dot) to the MIME type of generated media: png, jpg,
// jpeg, webp, gif, mp4, webm, mov, mp3, wav, ogg, m4a, flac. A table of its own: the extension
// table of content parts (lookupMedia) has other rows.
const std::map<std::string, std::string, std::less<>>& mediaMimes();

// The MIME type of one generated file. The URL's query and fragment are dropped; the file name is
// the last element of its path (a URL of a bare host has none, a dot in the host never counts);
// the text after the file name's last dot, lower-cased, is looked up in mediaMimes. Without a hit
// the kind decides: "image" gives "image/png", "audio" gives "audio/mpeg", any other kind
// ("video" included; kinds compare exactly) gives "video/mp4". Never fails.
std::string mediaMime(std::string_view kind, std::string_view url);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_MEDIA_MEDIA_TYPES_H_
