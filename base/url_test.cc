#include "base/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base::url {
namespace {

using ::testing::ElementsAre;

TEST(URLParseTest, PartsAndWrittenForm) {
  struct Case {
    std::string in;
    std::string scheme, user, host, hostname, port, path, query, fragment, out;
  };
  const Case cases[] = {
      {"https://example.com", "https", "", "example.com", "example.com", "", "", "", "",
       "https://example.com"},
      {"HTTPS://Example.com/Path", "https", "", "Example.com", "Example.com", "", "/Path", "", "",
       "https://Example.com/Path"},
      {"http://user:pw@[::1]:8080/a%20b?q=1#top", "http", "user:pw", "[::1]:8080", "::1", "8080",
       "/a b", "q=1", "top", "http://user:pw@[::1]:8080/a%20b?q=1#top"},
      {"http://example.com/a b", "http", "", "example.com", "example.com", "", "/a b", "", "",
       "http://example.com/a%20b"},
      {"http://example.com/caf\u00E9", "http", "", "example.com", "example.com", "", "/caf\u00E9",
       "", "", "http://example.com/caf%C3%A9"},
      // A written escaping that is valid is kept, so "%2F" stays apart from "/".
      {"http://example.com/a%2Fb", "http", "", "example.com", "example.com", "", "/a/b", "", "",
       "http://example.com/a%2Fb"},
      {"http://example.com/?", "http", "", "example.com", "example.com", "", "/", "", "",
       "http://example.com/?"},
      {"https://www.google.com/search?q=rust+lang", "https", "", "www.google.com", "www.google.com",
       "", "/search", "q=rust+lang", "", "https://www.google.com/search?q=rust+lang"},
      {"http://u%40x:p%3Aw@h/", "http", "u@x:p:w", "h", "h", "", "/", "", "",
       "http://u%40x:p%3Aw@h/"},
      {"http://[fe80::1%25en0]:80/", "http", "", "[fe80::1%en0]:80", "fe80::1%en0", "80", "/", "",
       "", "http://[fe80::1%25en0]:80/"},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "", "", "",
       "mailto:someone@example.com"},
      {"/relative/x?y#z", "", "", "", "", "", "/relative/x", "y", "z", "/relative/x?y#z"},
      {"http:///path", "http", "", "", "", "", "/path", "", "", "http:///path"},
      {"http://h/#a%20b", "http", "", "h", "h", "", "/", "", "a b", "http://h/#a%20b"},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    std::string user;
    if (u->user) user = u->user->username + (u->user->password ? ":" + *u->user->password : "");
    EXPECT_EQ(user, c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
}

TEST(URLParseTest, Refusals) {
  struct Case {
    std::string in, why;
  };
  const Case cases[] = {
      {"http://exa mple.com/", R"(invalid character " " in host name)"},
      {"http://example.com/%zz", R"(invalid URL escape "%zz")"},
      {"http://example.com:80a/", R"(invalid port ":80a" after host)"},
      {"http://[::1/", "missing ']' in host"},
      {"http://example.com/\x01", "net/url: invalid control character in URL"},
      {"://x", "missing protocol scheme"},
      {"a:b/c:d", ""},  // a scheme and an opaque part: no error
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://us\"er@h/", "net/url: invalid userinfo"},
      {"http://h/#%zz", R"(invalid URL escape "%zz")"},
      {"http://%41.com/", R"(invalid URL escape "%41")"},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.in);
    if (c.why.empty()) {
      EXPECT_TRUE(u.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().message(), c.why) << c.in;
  }
}

TEST(URLParseTest, Origin) {
  struct Case {
    std::string in, origin;
  };
  const Case cases[] = {
      {"HTTPS://API.Example.COM/x?y#z", "https://api.example.com:443"},
      {"http://h/x", "http://h:80"},
      {"http://u:p@h:81/", "http://h:81"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"ftp://h/x", "ftp://h:"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.in)->Origin(), c.origin) << c.in;
}

TEST(URLEscapeTest, EachPartKeepsItsOwnCharacters) {
  const std::string all = "a Z0-._~!$&'()*+,;=:@/?#[]%\"<>é";
  struct Case {
    Encoding mode;
    std::string want;
  };
  const Case cases[] = {
      {Encoding::kPath, "a%20Z0-._~%21$&%27%28%29%2A+,;=:@/%3F%23%5B%5D%25%22%3C%3E%C3%A9"},
      // The panel's path segment: the path characters less "/" and ";".
      {Encoding::kPathSegment, "a%20Z0-._~!$&'()*+,%3B=:@%2F%3F%23%5B%5D%25%22%3C%3E%C3%A9"},
      {Encoding::kHost, "a%20Z0-._~!$&'()*+,;=:%40%2F%3F%23[]%25\"<>%C3%A9"},
      {Encoding::kUserPassword,
       "a%20Z0-._~%21$&%27%28%29%2A+,;=%3A%40%2F%3F%23%5B%5D%25%22%3C%3E%C3%A9"},
      {Encoding::kQueryComponent,
       "a+Z0-._~%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%2F%3F%23%5B%5D%25%22%3C%3E%C3%A9"},
      {Encoding::kFragment, "a%20Z0-._~!$&%27()*+,;=:@/?%23%5B%5D%25%22%3C%3E%C3%A9"},
      {Encoding::kUnreserved,
       "a%20Z0-._~%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%2F%3F%23%5B%5D%25%22%3C%3E%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escape(all, c.mode), c.want) << static_cast<int>(c.mode);
    if (c.mode == Encoding::kHost) continue;  // a host may not hold a blank
    auto back = Unescape(c.want, c.mode);
    ASSERT_TRUE(back.has_value()) << static_cast<int>(c.mode);
    EXPECT_EQ(*back, all) << static_cast<int>(c.mode);
  }
  EXPECT_EQ(PathEscape("a b/é"), "a%20b%2F%C3%A9");
  EXPECT_EQ(PathEscape("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(Escape("a/b c~é", Encoding::kUnreserved), "a%2Fb%20c~%C3%A9");
}

TEST(URLEscapeTest, UnescapeRefusals) {
  struct Case {
    std::string in;
    Encoding mode;
    std::optional<std::string> want;  // nullopt: the error below
    std::string why;
  };
  const Case cases[] = {
      {"a+b%2B", Encoding::kPath, "a+b+", ""},
      {"a+b%2B", Encoding::kQueryComponent, "a b+", ""},
      {"%zz", Encoding::kPath, std::nullopt, R"(invalid URL escape "%zz")"},
      {"abc%4", Encoding::kPath, std::nullopt, R"(invalid URL escape "%4")"},
      {"%", Encoding::kQueryComponent, std::nullopt, R"(invalid URL escape "%")"},
      {"x%4gy", Encoding::kFragment, std::nullopt, R"(invalid URL escape "%4g")"},
      {"%C3%A9.test", Encoding::kHost, "\u00E9.test", ""},
      {"a%2Eb", Encoding::kHost, std::nullopt, R"(invalid URL escape "%2E")"},
      {"a/b", Encoding::kHost, std::nullopt, R"(invalid character "/" in host name)"},
      {"%25en%200", Encoding::kZone, "%en 0", ""},
  };
  for (const Case& c : cases) {
    auto got = Unescape(c.in, c.mode);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.why) << c.in;
    }
  }
}

TEST(URLHostTest, SplitHostPort) {
  struct Case {
    std::string in, host, port, why;
  };
  const Case cases[] = {
      {"127.0.0.1:7878", "127.0.0.1", "7878", ""},
      {"[::1]:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"localhost:", "localhost", "", ""},
      {"127.0.0.1", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1", "", "", "missing ']' in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x", "", "", "missing port in address"},
      {"[::1]]:80", "", "", "unexpected ']' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.why.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
      EXPECT_EQ(JoinHostPort(got->first, got->second), c.in) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), "address " + c.in + ": " + c.why);
    }
  }
}

TEST(URLHostTest, HostnameAndPortOfAnAuthority) {
  struct Case {
    std::string in, host, port;
  };
  const Case cases[] = {
      {"example.com", "example.com", ""},
      {"example.com:8080", "example.com", "8080"},
      {"example.com:", "example.com", ""},
      {"example.com:x", "example.com:x", ""},
      {"[::1]:80", "::1", "80"},
      {"[::1]", "::1", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hostname(c.in), c.host) << c.in;
    EXPECT_EQ(Port(c.in), c.port) << c.in;
  }
  EXPECT_EQ(DefaultPort("HTTP"), "80");
  EXPECT_EQ(DefaultPort("https"), "443");
  EXPECT_EQ(DefaultPort("ftp"), "");
}

TEST(URLHostTest, LoopbackAddresses) {
  for (const char* h : {"127.0.0.1", "127.8.9.10", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1",
                        "::ffff:127.1.2.3", "::FFFF:7f00:1"}) {
    EXPECT_TRUE(IsLoopbackIP(h)) << h;
  }
  for (const char* h :
       {"", "localhost", "128.0.0.1", "0.0.0.0", "::", "::2", "::ffff:10.0.0.1", "::127.0.0.1",
        "[::1]", "[::1", "::1%lo", "127.0.0.1.example.com", "127.1"}) {
    EXPECT_FALSE(IsLoopbackIP(h)) << h;
  }
}

TEST(URLSplitTest, PiecesAsWritten) {
  struct Case {
    std::string in;
    std::string scheme;
    bool authority;
    std::optional<std::string> userinfo;
    std::string host_port, path;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"HTTP://u:p@Example.COM:80/a%20b?q#f", "HTTP", true, "u:p", "Example.COM:80", "/a%20b", "q",
       "f"},
      {"https://h", "https", true, std::nullopt, "h", "", std::nullopt, std::nullopt},
      {"https://h?#", "https", true, std::nullopt, "h", "", "", ""},
      {"http://a@b@c/x", "http", true, "a@b", "c", "/x", std::nullopt, std::nullopt},
      {"http:///nohost", "http", true, std::nullopt, "", "/nohost", std::nullopt, std::nullopt},
      {"/relative/card.json", "", false, std::nullopt, "", "/relative/card.json", std::nullopt,
       std::nullopt},
      {"not a url", "", false, std::nullopt, "", "not a url", std::nullopt, std::nullopt},
      {"1x://h/p", "", false, std::nullopt, "", "1x://h/p", std::nullopt, std::nullopt},
      {"mailto:x@y", "mailto", false, std::nullopt, "", "x@y", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Pieces p = Split(c.in);
    EXPECT_EQ(p.scheme, c.scheme) << c.in;
    EXPECT_EQ(p.has_authority, c.authority) << c.in;
    EXPECT_EQ(p.userinfo, c.userinfo) << c.in;
    EXPECT_EQ(p.host_port, c.host_port) << c.in;
    EXPECT_EQ(p.path, c.path) << c.in;
    EXPECT_EQ(p.query, c.query) << c.in;
    EXPECT_EQ(p.fragment, c.fragment) << c.in;
  }
}

TEST(URLSplitTest, RedactPassword) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"http://u:pw@h/x", "http://u:***@h/x"},
      {"http://user:p:w@127.0.0.1:9/?a=b:c@d", "http://user:***@127.0.0.1:9/?a=b:c@d"},
      {"http://u@h:80/x", "http://u@h:80/x"},
      {"http://h:80/x@y", "http://h:80/x@y"},
      {"1x://u:pw@h", "1x://u:***@h"},
      {"no url", "no url"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactPassword(c.in), c.out) << c.in;
}

TEST(QueryTest, EscapeAndUnescape) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("+%?#:;@$,!*'()"), "%2B%25%3F%23%3A%3B%40%24%2C%21%2A%27%28%29");
  EXPECT_EQ(QueryEscape("2025-03-01T22:00:00Z"), "2025-03-01T22%3A00%3A00Z");

  auto plain = QueryUnescape("a+b%26c%3dd%2F%C3%A9");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "a b&c=d/é");
  struct Bad {
    std::string in;
    std::string message;
  };
  for (const Bad& b :
       {Bad{"%zz", R"(invalid URL escape "%zz")"}, Bad{"abc%4", R"(invalid URL escape "%4")"},
        Bad{"%", R"(invalid URL escape "%")"}, Bad{"x%4gy", R"(invalid URL escape "%4g")"}}) {
    auto got = QueryUnescape(b.in);
    ASSERT_FALSE(got.has_value()) << b.in;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

TEST(QueryTest, EncodeSortsKeys) {
  QueryValues values;
  values["timeMin"] = {"2025-03-01T22:00:00Z"};
  values["orderBy"] = {"startTime"};
  values["singleEvents"] = {"true"};
  values["timeMax"] = {"2025-03-02T22:00:00Z"};
  values["a b"] = {"1", "2"};
  EXPECT_EQ(EncodeQuery(values),
            "a+b=1&a+b=2&orderBy=startTime&singleEvents=true&timeMax=2025-03-02T22%3A00%3A00Z&"
            "timeMin=2025-03-01T22%3A00%3A00Z");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(QueryTest, Parse) {
  std::optional<Error> err;
  QueryValues v = ParseQuery("q=hello+world&n=5&q=%C3%A9&flag&&=x", &err);
  EXPECT_FALSE(err.has_value());
  EXPECT_THAT(v["q"], ElementsAre("hello world", "é"));
  EXPECT_THAT(v["n"], ElementsAre("5"));
  EXPECT_THAT(v["flag"], ElementsAre(""));
  EXPECT_THAT(v[""], ElementsAre("x"));

  // Bad pairs are skipped; the rest still parses and the problem is reported.
  v = ParseQuery("a=1&b=%zz&c=3", &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_THAT(v["c"], ElementsAre("3"));

  v = ParseQuery("a=1;b=2&c=3", &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "invalid semicolon separator in query");
  EXPECT_EQ(v.count("a"), 0u);
  EXPECT_THAT(v["c"], ElementsAre("3"));

  // Round trip through the encoder.
  QueryValues in{{"k", {"v 1", "&"}}, {"é", {"x=y"}}};
  EXPECT_EQ(ParseQuery(EncodeQuery(in)), in);
}

}  // namespace
}  // namespace base::url
