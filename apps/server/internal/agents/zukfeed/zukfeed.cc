/*
 * Serves mail searches and calendar ranges as agents::Doc records. Both calls go to the configured
 * source, pass its error on, and hand a found list to one shared converter, so the two kinds of
 * document are filled alike.
 */
#include "agents/zukfeed/zukfeed.h"

#include <utility>

namespace ruvo::zukfeed {

namespace {

// Takes the list by value so that each item's strings can be moved out; the callers give up their
// result. The order of the items is kept.
std::vector<agents::Doc> docs(std::vector<sources::Item> items) {
  std::vector<agents::Doc> out;
  out.reserve(items.size());
  for (sources::Item& it : items) {
    out.push_back(agents::Doc{std::move(it.Source), std::move(it.Who), std::move(it.Where),
                              std::move(it.Text), std::move(it.Ref), it.When});
  }
  return out;
}

}  // namespace

base::Result<std::vector<agents::Doc>> Feed::Mail(const base::Context& ctx,
                                                  const std::string& query) {
  if (!Search) return base::Failf("zukfeed: no mail search");
  sources::SearchOpts opts;
  opts.Only = MailOnly.empty() ? "gmail" : MailOnly;
  opts.Limit = Limit != 0 ? Limit : 20;
  auto found = Search->Search(ctx, query, opts);
  if (!found) return base::Fail(found.error());
  return docs(std::move(*found));
}

base::Result<std::vector<agents::Doc>> Feed::Calendar(const base::Context& ctx,
                                                      const base::Time& from,
                                                      const base::Time& to) {
  // Unlike a missing mail search, which is an error, a missing calendar reads as one without
  // events.
  if (!Cal) return std::vector<agents::Doc>{};
  auto events = Cal->Events(ctx, from, to);
  if (!events) return base::Fail(events.error());
  return docs(std::move(*events));
}

std::shared_ptr<Feed> New(std::shared_ptr<sources::ZUK> zuk) {
  auto f = std::make_shared<Feed>();
  f->Search = zuk;
  f->Cal = zuk;
  return f;
}

}  // namespace ruvo::zukfeed
