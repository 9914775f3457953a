/*
 * Turns key names, operations and text into what the screens of the terminal UI share. Bindings
 * carry both the key names to match and one tab-separated help string, which the two help
 * renderers split again through Label and Description. Both renderers take their list from
 * helpList, so the short line and the overlay show the same bindings in the same order. OpTracker
 * keeps started operations under ids: Add comes first, Launched attaches the event queue, Remove
 * forgets the entry. The style functions build a fresh style on each call and hold no state.
 */
#include "internal/tui/screen.hpp"

#include <algorithm>
#include <array>

#include "internal/base/terminaltext.hpp"
#include "internal/uikit/width.hpp"

namespace hovrel::tui {

namespace {

// Palette numbers of the terminal's 16 colours.
constexpr int kRed = 1, kWarnYellow = 3, kGreen = 2, kCyan = 6, kMagenta = 5, kGrey = 8, kBrightRed = 9,
              kNoticeYellow = 3;

}  // namespace

bool Binding::Matches(const std::string& key) const {
  // KeyOf yields an empty name for a message that is no key press, so the empty check keeps such
  // messages from matching a binding.
  return !key.empty() && std::find(Keys.begin(), Keys.end(), key) != Keys.end();
}

// Without a tab, find gives npos and substr returns the whole Help, so the label is the full text
// and Description is empty.
std::string Binding::Label() const { return Help.substr(0, Help.find('\t')); }

std::string Binding::Description() const {
  size_t tab = Help.find('\t');
  return tab == std::string::npos ? std::string() : Help.substr(tab + 1);
}

KeyMap DefaultKeys() {
  // The names in the inner braces must equal those the key decoder produces, such as "ctrl+c".
  // That key also quits, though the help text for Quit shows just "q".
  return KeyMap{
      .Up = {{"up"}, "↑\tmove up"},
      .Down = {{"down"}, "↓\tmove down"},
      .Enter = {{"enter"}, "enter\tselect"},
      .Back = {{"esc"}, "esc\tback"},
      .Help = {{"?"}, "?\ttoggle help"},
      .Quit = {{"q", "ctrl+c"}, "q\tquit"},
      .Refresh = {{"r"}, "r\trefresh status"},
  };
}

std::string String(ScreenID id) {
  // Indexed by the enum's value, so the order must follow ScreenID: Config is 6 and kNames[6] is
  // "Config". Raising the size without adding a name would leave a null pointer at the end.
  static const std::array<const char*, 20> kNames{
      "Menu",    "Gitea",           "Runner",       "Runner install", "Runner register",
      "Runner reconfigure", "Config", "Config apply", "Config browse", "Secrets",
      "Secrets generate", "Secrets check", "Secrets rotate", "Doctor", "Doctor run",
      "Doctor fix", "Self-update", "Self-update check", "Self-update apply", "Self-update rollback"};
  int i = static_cast<int>(id);
  return i >= 0 && i < static_cast<int>(kNames.size()) ? kNames[i] : "?";
}

uint64_t OpTracker::Add(std::string title, base::CancelFunc cancel) {
  // Ids start at 1 and are not reused, so the default Id of 0 in a message matches no tracked
  // operation.
  uint64_t id = next_++;
  ops_.push_back(Op{id, std::move(title), std::move(cancel), std::nullopt});
  return id;
}

void OpTracker::Launched(uint64_t id, core::EventQueue q) {
  // An id that has already been removed is ignored.
  if (Op* op = Find(id)) op->Events = std::move(q);
}

void OpTracker::Remove(uint64_t id) {
  std::erase_if(ops_, [&](const Op& op) { return op.Id == id; });
}

// The pointer goes into the vector, so a later Add or Remove can invalidate it; use it at once and
// don't store it.
OpTracker::Op* OpTracker::Find(uint64_t id) {
  for (Op& op : ops_) {
    if (op.Id == id) return &op;
  }
  return nullptr;
}

uikit::Style TitleStyle() { return uikit::Style().Bold(); }
uikit::Style DimStyle() { return uikit::Style().Foreground(kGrey); }
uikit::Style AccentStyle() { return uikit::Style().Bold().Foreground(kMagenta); }
uikit::Style ErrorLabelStyle() { return uikit::Style().Bold().Foreground(kBrightRed); }
uikit::Style NoticeLabelStyle() { return uikit::Style().Bold().Foreground(kNoticeYellow); }
uikit::Style FailedStyle() { return uikit::Style().Foreground(kRed).Bold(); }
uikit::Style WarningStyle() { return uikit::Style().Foreground(kWarnYellow); }
uikit::Style DoneStyle() { return uikit::Style().Foreground(kGreen).Bold(); }
uikit::Style StageStyle() { return uikit::Style().Foreground(kCyan); }
uikit::Style ErrorBlockStyle() { return uikit::Style().Width(76); }
uikit::Style LogPanelStyle() { return uikit::Style().RoundedBorder(kGrey).Padding(0, 1, 0, 1); }

std::string RenderMenuRow(const std::string& label, bool selected) {
  // Both prefixes take two columns, so labels stay put when the selection moves.
  return selected ? AccentStyle().Render("> " + label) : "  " + label;
}

// Errors and notices quote paths and values from other accounts' files.
std::string RenderError(const std::string& msg) {
  return ErrorLabelStyle().Render("ERROR: ") + base::TerminalText(msg);
}
std::string RenderNotice(const std::string& msg) {
  return NoticeLabelStyle().Render("NOTICE: ") + base::TerminalText(msg);
}

namespace {

std::vector<Binding> helpList(const KeyMap& keys, const std::vector<Binding>& own, bool textCapture) {
  std::vector<Binding> all = own;
  all.push_back(keys.Back);
  // A field that takes every key takes "?" and "q" as text too.
  if (textCapture) {
    all.push_back(Binding{{"ctrl+c"}, "ctrl+c\tquit"});
    return all;
  }
  all.push_back(keys.Help);
  all.push_back(keys.Quit);
  return all;
}

}  // namespace

std::string RenderShortHelp(const KeyMap& keys, const std::vector<Binding>& own, bool textCapture) {
  std::string out;
  for (const Binding& b : helpList(keys, own, textCapture)) {
    // The separator goes before every entry but the first. With Enter as the screen's own binding
    // this gives "enter select • esc back • ? toggle help • q quit".
    if (!out.empty()) out += " • ";
    out += b.Label();
    if (!b.Description().empty()) out += " " + b.Description();
  }
  return out;
}

std::string RenderHelpOverlay(const KeyMap& keys, const std::vector<Binding>& own, bool textCapture) {
  auto all = helpList(keys, own, textCapture);
  int w = 0;
  // Widths are counted in terminal columns, not bytes, because labels such as "↑" take several
  // bytes.
  for (const Binding& b : all) w = std::max(w, uikit::Width(b.Label()));
  std::string out = "─── Help ───\n";
  for (const Binding& b : all) {
    // Pads to the widest label plus two: with "enter" as the widest, w is 5, so "esc" gets 4
    // spaces and "enter" gets 2. The count can't go negative, since w is the maximum over this
    // same list.
    out += "  " + b.Label() + std::string(w + 2 - uikit::Width(b.Label()), ' ') + b.Description() + "\n";
  }
  return out;
}

}  // namespace hovrel::tui
