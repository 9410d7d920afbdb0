// The counts file of `obs summary`, for tests.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ruvo::jux::machine {

struct Counts {
  struct Row {
    long long count = 0;
    long long last = 0;  // unix time of the last use
  };
  long long since = 0;
  std::map<std::string, Row, std::less<>> rows;  // by command words
};

// The file's text read leniently (bad lines are skipped, at most 500 rows), and written back.
Counts ParseCounts(std::string_view text);
std::string FormatCounts(const Counts& c);
// Where the counts live: $XDG_STATE_HOME/jux/asked.
std::string CountsPath();

}  // namespace ruvo::jux::machine
