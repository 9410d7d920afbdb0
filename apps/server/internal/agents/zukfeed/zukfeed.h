// The background agents' document feed over the accounts program: mail searches (restricted by
// default to "gmail" and 20 results) and calendar ranges, as agents::Doc records.
#ifndef RUVO_AGENTS_ZUKFEED_ZUKFEED_H_
#define RUVO_AGENTS_ZUKFEED_ZUKFEED_H_

#include <memory>
#include <string>
#include <vector>

#include "agents/runner.h"
#include "sources/sources.h"

namespace ruvo::zukfeed {

// Implements agents::Feed. The fields are set before the first call and not changed; safe to
// call from several threads at once.
class Feed final : public agents::Feed {
 public:
  std::shared_ptr<sources::Searcher> Search;  // mail; required
  std::shared_ptr<sources::Calendar> Cal;     // null: no calendar
  std::string MailOnly;                       // the search's "only"; empty: "gmail"
  int Limit = 0;                              // the mail result limit; 0: 20

  // The mail that `query` finds (the latest mail for the empty query), each item copied into a
  // document; no documents with the search's error.
  base::Result<std::vector<agents::Doc>> Mail(const base::Context& ctx,
                                              const std::string& query) override;
  // The calendar events between `from` and `to`; no documents and no error without Cal.
  base::Result<std::vector<agents::Doc>> Calendar(const base::Context& ctx, const base::Time& from,
                                                  const base::Time& to) override;
};

// A feed whose mail search and calendar are both `zuk`, with the default restriction and limit.
std::shared_ptr<Feed> New(std::shared_ptr<sources::ZUK> zuk);

}  // namespace ruvo::zukfeed

#endif  // RUVO_AGENTS_ZUKFEED_ZUKFEED_H_
