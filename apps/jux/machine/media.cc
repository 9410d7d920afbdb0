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

// The players on the bus, the one playing first (then paused ones, then the rest).
std::vector<Player> Players(GDBusConnection* c) {
  std::vector<Player> out;
  std::string err;
  bus::Variant names = bus::Call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "ListNames", nullptr, kCallMs, &err);
  if (!names) return out;
  GVariantIter* it = nullptr;
  g_variant_get(names.get(), "(as)", &it);
  const gchar* name = nullptr;
  while (g_variant_iter_next(it, "&s", &name)) {
    if (!std::string_view(name).starts_with(kPrefix)) continue;
    Player p;
    p.bus_name = name;
    p.props = GetAll(c, name, kPath, kPlayer, &err);
    if (!p.props) continue;
    p.status = Str(p.props.get(), "PlaybackStatus").value_or("Stopped");
    bus::Variant root = GetAll(c, name, kPath, "org.mpris.MediaPlayer2", &err);
    p.identity = Str(root.get(), "Identity")
                     .value_or(std::string(name).substr(std::string_view(kPrefix).size()));
    out.push_back(std::move(p));
  }
  g_variant_iter_free(it);
  auto rank = [](const Player& p) {
    return p.status == "Playing" ? 0 : p.status == "Paused" ? 1 : 2;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const Player& a, const Player& b) { return rank(a) < rank(b); });
  return out;
}

bus::Connection Session(std::string* err) { return bus::Open(G_BUS_TYPE_SESSION, err); }

}  // namespace

int MediaNow(const Args&) {
  std::string err;
  bus::Connection c = Session(&err);
  if (!c) return Fail("media now", err);
  std::vector<Player> players = Players(c.get());
  if (players.empty()) return Fail("media now", "no media player is open");
  const Player& p = players.front();
  std::printf("player: %s\nstatus: %s\n", p.identity.c_str(), base::ToLowerASCII(p.status).c_str());
  bus::Variant meta = Value(p.props.get(), "Metadata");
  if (meta) {
    if (std::optional<std::string> t = Str(meta.get(), "xesam:title"); t && !t->empty())
      std::printf("title: %s\n", t->c_str());
    std::vector<std::string> artists = Strs(meta.get(), "xesam:artist");
    if (!artists.empty()) std::printf("artist: %s\n", base::Join(artists, ", ").c_str());
    if (std::optional<std::string> a = Str(meta.get(), "xesam:album"); a && !a->empty())
      std::printf("album: %s\n", a->c_str());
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
  return 0;
}

int MediaControl(const Args& args, std::string_view action) {
  std::string what = "media " + std::string(action);
  if (!args.positional.empty()) return Usage(what + " takes no argument");
  std::string err;
  bus::Connection c = Session(&err);
  if (!c) return Fail(what, err);
  std::vector<Player> players = Players(c.get());
  if (players.empty()) return Fail(what, "no media player is open");
  const Player& p = players.front();
  const char* method = action == "play"     ? "Play"
                       : action == "pause"  ? "Pause"
                       : action == "toggle" ? "PlayPause"
                       : action == "next"   ? "Next"
                                            : "Previous";
  bus::Variant r =
      bus::Call(c.get(), p.bus_name.c_str(), kPath, kPlayer, method, nullptr, kCallMs, &err);
  if (!r) return Fail(what, p.identity + " refused: " + err);
  const char* done = action == "play"     ? "playing"
                     : action == "pause"  ? "paused"
                     : action == "toggle" ? (p.status == "Playing" ? "paused" : "playing")
                     : action == "next"   ? "skipped to the next track"
                                          : "went back to the previous track";
  std::printf("%s: %s\n", p.identity.c_str(), done);
  return 0;
}

}  // namespace ruvo::jux::machine
