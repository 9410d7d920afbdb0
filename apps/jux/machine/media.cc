// What is playing, and control of the player, through the MPRIS interface media players offer
// on the session bus.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "jux/machine/machine.h"
#include "jux/machine/props.h"

namespace ruvo::jux::machine {
namespace {

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

struct Player {
  std::string bus_name, identity, status;
  bus::Variant props;
};

// The players on the session bus, asked side by side.
struct Players {
  std::vector<Player> answered;     // the one playing first, then paused ones, then the rest
  std::vector<std::string> silent;  // the bus names of those that did not answer in time
};

// Asks every player at once, each within `timeout_ms`: players that hang cost the command one
// wait together, and the others still answer. nullopt with `*why` when the bus cannot list them.
std::optional<Players> AskPlayers(GDBusConnection* c, int timeout_ms, std::string* why) {
  bus::Variant names =
      bus::Call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ListNames", nullptr, bus::Budget(bus::kCallMs), why);
  if (!names || !g_variant_is_of_type(names.get(), G_VARIANT_TYPE("(as)"))) {
    *why = "the session bus does not list its names: " + *why;
    return std::nullopt;
  }
  std::vector<std::string> found;
  GVariantIter* it = nullptr;
  g_variant_get(names.get(), "(as)", &it);
  const gchar* name = nullptr;
  while (g_variant_iter_next(it, "&s", &name)) {
    if (std::string_view(name).starts_with(kPrefix)) found.emplace_back(name);
  }
  g_variant_iter_free(it);
  // In the order of their names, so that ties and the list of silent ones read the same each time.
  std::sort(found.begin(), found.end());
  std::vector<bus::Request> asks;
  for (const std::string& n : found) {
    for (const char* iface : {kPlayer, "org.mpris.MediaPlayer2"}) {
      asks.push_back(bus::Request{n, kPath, "org.freedesktop.DBus.Properties", "GetAll",
                                  g_variant_new("(s)", iface), "(a{sv})"});
    }
  }
  std::vector<bus::Reply> replies = bus::CallAll(c, asks, timeout_ms);
  Players out;
  for (size_t i = 0; i < found.size(); ++i) {
    bus::Reply& player = replies[2 * i];
    bus::Reply& root = replies[2 * i + 1];
    if (!player.value) {
      // One that left in between, or that has no player interface, is not open; one that did
      // not answer may be.
      if (player.state == bus::State::kNoAnswer) out.silent.push_back(found[i]);
      continue;
    }
    Player p;
    p.bus_name = found[i];
    p.props = bus::Variant(g_variant_get_child_value(player.value.get(), 0));
    p.status = Str(p.props.get(), "PlaybackStatus").value_or("Stopped");
    bus::Variant root_props;
    if (root.value) root_props = bus::Variant(g_variant_get_child_value(root.value.get(), 0));
    p.identity = Str(root_props.get(), "Identity")
                     .value_or(found[i].substr(std::string_view(kPrefix).size()));
    out.answered.push_back(std::move(p));
  }
  auto rank = [](const Player& p) {
    return p.status == "Playing" ? 0 : p.status == "Paused" ? 1 : 2;
  };
  std::stable_sort(out.answered.begin(), out.answered.end(),
                   [&](const Player& a, const Player& b) { return rank(a) < rank(b); });
  return out;
}

// "vlc", "vlc and mpv", "vlc, mpv and 3 more": the players that did not answer, by the names
// they took on the bus (bus names hold only letters, digits, "_", "-" and ".").
std::string SilentNames(const std::vector<std::string>& silent) {
  constexpr size_t kShown = 4;
  std::vector<std::string> names;
  for (size_t i = 0; i < silent.size() && i < kShown; ++i) {
    names.push_back(silent[i].substr(std::string_view(kPrefix).size()));
  }
  std::string out = base::Join(names, ", ");
  if (silent.size() > kShown) {
    out += fmt::format(" and {} more", silent.size() - kShown);
  } else if (names.size() > 1) {
    size_t last = out.rfind(", ");
    out.replace(last, 2, " and ");
  }
  return out;
}

// Why nothing can be answered when no player answered.
std::string NoPlayer(const Players& ps) {
  if (ps.silent.empty()) return "no media player is open";
  return fmt::format("the media player{} {} {} not answer", ps.silent.size() > 1 ? "s" : "",
                     SilentNames(ps.silent), ps.silent.size() > 1 ? "do" : "does");
}

// The line under an answer given while some players stayed silent.
std::string SilentNote(const Players& ps) {
  if (ps.silent.empty()) return "";
  return "(also open but not answering: " + SilentNames(ps.silent) + ")\n";
}

bus::Connection Session(std::string* err) { return bus::Open(G_BUS_TYPE_SESSION, err); }

}  // namespace

int MediaNow(const Args&) {
  std::string err;
  bus::Connection c = Session(&err);
  if (!c) return Fail("media now", err);
  std::optional<Players> players = AskPlayers(c.get(), bus::Budget(bus::kCallMs), &err);
  if (!players) return Fail("media now", err);
  if (players->answered.empty()) return Fail("media now", NoPlayer(*players));
  const Player& p = players->answered.front();
  std::printf("player: %s\nstatus: %s\n", Field(p.identity).c_str(),
              Field(base::ToLowerASCII(p.status)).c_str());
  bus::Variant meta = Value(p.props.get(), "Metadata");
  if (meta) {
    if (std::optional<std::string> t = Str(meta.get(), "xesam:title"); t && !t->empty())
      std::printf("title: %s\n", Field(*t).c_str());
    std::vector<std::string> artists = Strs(meta.get(), "xesam:artist");
    if (!artists.empty()) {
      // Each artist is a field of its own; a long list is cut with the rest counted.
      constexpr size_t kMaxArtists = 16;
      std::vector<std::string> shown;
      for (size_t i = 0; i < artists.size() && i < kMaxArtists; ++i)
        shown.push_back(Field(artists[i]));
      std::string line = base::Join(shown, ", ");
      if (artists.size() > kMaxArtists)
        line += fmt::format(" and {} more", artists.size() - kMaxArtists);
      std::printf("artist: %s\n", line.c_str());
    }
    if (std::optional<std::string> a = Str(meta.get(), "xesam:album"); a && !a->empty())
      std::printf("album: %s\n", Field(*a).c_str());
    std::optional<int64_t> len = Int(meta.get(), "mpris:length");
    std::optional<int64_t> pos = Int(p.props.get(), "Position");
    if (len && *len > 0) {
      auto mmss = [](int64_t us) {
        int64_t s = us / 1000000;
        return fmt::format("{}:{:02}", s / 60, s % 60);
      };
      std::printf("position: %s of %s\n", mmss(pos.value_or(0)).c_str(), mmss(*len).c_str());
    }
  }
  std::fputs(SilentNote(*players).c_str(), stdout);
  return 0;
}

int MediaControl(const Args& args, std::string_view action) {
  std::string what = "media " + std::string(action);
  if (!args.positional.empty()) return Usage(what + " takes no argument");
  std::string err;
  bus::Connection c = Session(&err);
  if (!c) return Fail(what, err);
  // The players are asked within what leaves the control itself a second of its own.
  std::optional<Players> players =
      AskPlayers(c.get(), bus::Budget(bus::kCallMs, bus::kReserveMs + 1000), &err);
  if (!players) return Fail(what, err);
  if (players->answered.empty()) return Fail(what, NoPlayer(*players));
  const Player& p = players->answered.front();
  const char* method = action == "play"     ? "Play"
                       : action == "pause"  ? "Pause"
                       : action == "toggle" ? "PlayPause"
                       : action == "next"   ? "Next"
                                            : "Previous";
  const std::string identity = Field(p.identity);
  bus::Service player(G_BUS_TYPE_SESSION, p.bus_name.c_str(), identity);
  if (!player.Call(kPath, kPlayer, method, nullptr, nullptr, &err)) {
    return Fail(what, player.Failed() ? player.Why() : identity + " refused: " + err);
  }
  const char* done = action == "play"     ? "playing"
                     : action == "pause"  ? "paused"
                     : action == "toggle" ? (p.status == "Playing" ? "paused" : "playing")
                     : action == "next"   ? "skipped to the next track"
                                          : "went back to the previous track";
  std::printf("%s: %s\n%s", identity.c_str(), done, SilentNote(*players).c_str());
  return 0;
}

}  // namespace ruvo::jux::machine
