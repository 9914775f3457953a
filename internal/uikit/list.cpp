/*
 * Filters, pages and draws a list whose cursor is a position among the shown rows, not among the
 * items. The shown rows are indexes into the items, rebuilt from the state and the filter text, so
 * a change of items or filter text is followed by a refilter and then by a new cursor position
 * that fits the result. Page and cursor row are not stored: they are worked out from that position
 * and the height on demand. Update turns keys into these changes, and View draws the page the
 * cursor falls on.
 */
#include "internal/uikit/list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/uikit/style.hpp"
#include "internal/uikit/width.hpp"

namespace hovrel::uikit {

namespace {

constexpr int kSelectedColour = 5;  // magenta
constexpr int kDimColour = 8;       // grey
constexpr int kTitleColour = 6;     // cyan

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool wordStart(std::string_view text, size_t i) {
  if (i == 0) return true;
  char p = text[i - 1];
  return p == ' ' || p == '.' || p == '_' || p == '-' || p == '/' || p == '[' || p == ']' || p == ':';
}

}  // namespace

// Each matched character gives 10, plus 15 when it directly follows the previous match and 10 at a
// word start. "dom" in "server.DOMAIN" gives 20 + 25 + 25, less 7 for its start index: 63.
std::optional<int> FuzzyRank(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return 0;
  std::optional<int> best;
  // Greedy from every place the first character occurs, so "dom" in
  // "server.DOMAIN" ranks by its run, not by an earlier stray "d".
  for (size_t start = 0; start < text.size(); ++start) {
    if (fold(text[start]) != fold(pattern[0])) continue;
    int score = 0;
    size_t prev = start;
    size_t j = 0;
    for (size_t i = start; i < text.size() && j < pattern.size(); ++i) {
      if (fold(text[i]) != fold(pattern[j])) continue;
      score += 10;
      if (j > 0 && i == prev + 1) score += 15;
      if (wordStart(text, i)) score += 10;
      prev = i;
      ++j;
    }
    // The greedy scan finds the pattern whenever the rest of the text holds it, and a later start
    // only sees a shorter rest.
    if (j < pattern.size()) break;  // later starts cannot match either
    // The cap keeps a match far into a long text from losing more than 30. A rank can still be
    // negative, which is a match all the same.
    score -= static_cast<int>(std::min<size_t>(start, 30));
    if (!best || score > *best) best = score;
  }
  return best;
}

List::List(int width, int height) : width_(width), height_(height) {
  filter_.Prompt = "Filter: ";
  filter_.CharLimit = 200;
}

void List::SetItems(std::vector<ListItem> items) {
  items_ = std::move(items);
  // State and filter text stay as they are, so a filter in force is run over the new items at
  // once.
  refilter();
  pos_ = 0;
}

void List::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
}

std::optional<size_t> List::Selected() const {
  if (pos_ >= visible_.size()) return std::nullopt;
  return visible_[pos_];
}

void List::Select(size_t index) {
  // The state must change and the rows be rebuilt before the move: only in the unfiltered list is
  // an item's index also its row. An index past the end lands on the last item.
  state_ = State::Unfiltered;
  filter_.SetValue("");
  filter_.Blur();
  refilter();
  moveTo(static_cast<long>(index));
}

int List::PerPage() const {
  // An item takes two lines and a blank one between items, so n items need 3n - 1 lines, hence the
  // + 1. With height 24 and the status bar, 18 lines are left and (18 + 1) / 3 gives 6. The
  // minimum of 1 keeps the divisions by this value valid.
  int area = height_ - 2 - (ShowStatusBar ? 2 : 0) - 2;
  return std::max(1, (area + 1) / 3);
}

int List::Page() const { return static_cast<int>(pos_) / PerPage(); }

int List::Pages() const {
  int n = static_cast<int>(visible_.size());
  return std::max(1, (n + PerPage() - 1) / PerPage());
}

int List::Cursor() const { return static_cast<int>(pos_) % PerPage(); }

void List::refilter() {
  visible_.clear();
  const std::string pattern = filter_.Value();
  if (state_ == State::Unfiltered || pattern.empty()) {
    for (size_t i = 0; i < items_.size(); ++i) visible_.push_back(i);
    return;
  }
  std::vector<std::pair<int, size_t>> ranked;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (auto r = FuzzyRank(pattern, items_[i].FilterValue)) ranked.emplace_back(*r, i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [rank, i] : ranked) visible_.push_back(i);
}

void List::moveTo(long pos) {
  // With no rows last is -1 and the position becomes 0, which Selected reports as no selection.
  long last = static_cast<long>(visible_.size()) - 1;
  pos_ = static_cast<size_t>(std::clamp(pos, 0L, std::max(0L, last)));
}

void List::Update(const Msg& msg) {
  const KeyMsg* k = As<KeyMsg>(msg);
  if (!k) return;
  // A paste gets the empty key, so it can match no binding; while filtering it still reaches the
  // input through the last branch.
  const std::string key = k->Paste ? std::string() : k->Name;
  const long pos = static_cast<long>(pos_);
  const long page = PerPage();
  if (state_ == State::Filtering) {
    if (key == "enter") {
      // Enter on an empty filter goes back to Unfiltered, so an applied filter always has text.
      state_ = filter_.Value().empty() ? State::Unfiltered : State::FilterApplied;
      filter_.Blur();
      refilter();
      moveTo(0);
    } else if (key == "esc") {
      state_ = State::Unfiltered;
      filter_.SetValue("");
      filter_.Blur();
      refilter();
      moveTo(0);
    } else if (key == "up") {
      moveTo(pos - 1);
    } else if (key == "down") {
      moveTo(pos + 1);
    } else {
      filter_.Update(msg);
      refilter();
      moveTo(0);
    }
    return;
  }
  if (key == "/") {
    // The rows need no rebuilding here: an applied filter keeps its text for further editing, and
    // otherwise the text is empty and every item shows.
    state_ = State::Filtering;
    filter_.Focus();
    filter_.Update(KeyMsg{.Name = "end"});
  } else if (key == "esc" && state_ == State::FilterApplied) {
    state_ = State::Unfiltered;
    filter_.SetValue("");
    refilter();
    moveTo(0);
  } else if (key == "up" || key == "k") {
    moveTo(pos - 1);
  } else if (key == "down" || key == "j") {
    moveTo(pos + 1);
  } else if (key == "left" || key == "pgup" || key == "h") {
    // Goes to the first row of the page before; on the first page the target is negative and is
    // clamped to row 0.
    moveTo((pos / page - 1) * page);
  } else if (key == "right" || key == "pgdown" || key == "l") {
    // Without this check the clamp in moveTo would turn a press on the last page into a jump to
    // the last item.
    if ((pos / page + 1) * page < static_cast<long>(visible_.size())) moveTo((pos / page + 1) * page);
  } else if (key == "home" || key == "g") {
    moveTo(0);
  } else if (key == "end" || key == "G") {
    moveTo(static_cast<long>(visible_.size()) - 1);
  }
}

std::string List::statusBar() const {
  const size_t n = visible_.size();
  if (state_ == State::Unfiltered) {
    if (items_.empty()) return "No items.";
    return fmt::format("{} item{}", n, n == 1 ? "" : "s");
  }
  if (state_ == State::Filtering && filter_.Value().empty()) return fmt::format("{} items", items_.size());
  if (n == 0) return "Nothing matched.";
  return fmt::format("{} of {} items", n, items_.size());
}

std::string List::View() const {
  std::vector<std::string> lines;
  if (state_ == State::Filtering) lines.push_back(filter_.View());
  else lines.push_back(Style().Bold().Foreground(kTitleColour).Render(Title));
  lines.emplace_back();
  if (ShowStatusBar) {
    std::string status = statusBar();
    if (state_ == State::FilterApplied) status = "“" + filter_.Value() + "” " + status;
    lines.push_back(Style().Foreground(kDimColour).Render(status));
    lines.emplace_back();
  }
  const int per = PerPage();
  const size_t first = static_cast<size_t>(Page() * per);
  const Style selected = Style().Foreground(kSelectedColour);
  const Style dim = Style().Foreground(kDimColour);
  for (size_t i = first; i < visible_.size() && i < first + static_cast<size_t>(per); ++i) {
    const ListItem& it = items_[visible_[i]];
    if (i > first) lines.emplace_back();
    if (i == pos_) {
      lines.push_back(selected.Render("│ " + it.Title));
      lines.push_back(selected.Render("│ ") + dim.Render(it.Description));
    } else {
      lines.push_back("  " + it.Title);
      lines.push_back("  " + dim.Render(it.Description));
    }
  }
  if (Pages() > 1) {
    lines.emplace_back();
    lines.push_back(dim.Render(fmt::format("  {}/{}", Page() + 1, Pages())));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    // Cutting each line to the width keeps a long title from wrapping and upsetting the line count
    // PerPage relies on.
    out += Cut(lines[i], width_);
  }
  return out;
}

}  // namespace hovrel::uikit
