#pragma once
// A list of two-line items (title, description) with a title, a status bar,
// pages and an incremental filter. "/" starts typing a filter, Enter applies
// it, esc cancels the one being typed or clears the applied one. The filter
// is a fuzzy subsequence match on each item's filter text, ranked; equal
// ranks keep list order.

#include <optional>
#include <string>
#include <vector>

#include "internal/uikit/msg.hpp"
#include "internal/uikit/textinput.hpp"

namespace hovrel::uikit {

struct ListItem {
  std::string Title;
  std::string Description;
  std::string FilterValue;
};

// Where text matches pattern as a subsequence, ASCII letters in either case,
// and how well: runs of adjacent characters and characters at the start of
// a word rank higher, an earlier first match breaks the rest. nullopt: no
// match. An empty pattern matches with rank 0.
std::optional<int> FuzzyRank(std::string_view pattern, std::string_view text);

class List {
 public:
  enum class State { Unfiltered, Filtering, FilterApplied };

  List(int width, int height);

  std::string Title;
  bool ShowStatusBar = true;

  void SetItems(std::vector<ListItem> items);
  void SetSize(int width, int height);
  const std::vector<ListItem>& Items() const { return items_; }

  State FilterState() const { return state_; }
  std::string FilterText() const { return filter_.Value(); }
  // Indexes into Items() of the rows shown, in their order.
  const std::vector<size_t>& Visible() const { return visible_; }
  // The item under the cursor (an index into Items()), when a row shows.
  std::optional<size_t> Selected() const;
  // Shows the unfiltered list with the cursor on Items()[index], on its page.
  void Select(size_t index);

  int PerPage() const;
  int Page() const;
  int Pages() const;
  // The cursor's row on its page.
  int Cursor() const;
  int Width() const { return width_; }
  int Height() const { return height_; }

  void Update(const Msg& msg);
  std::string View() const;

 private:
  void refilter();
  void moveTo(long pos);
  std::string statusBar() const;

  int width_;
  int height_;
  std::vector<ListItem> items_;
  std::vector<size_t> visible_;
  size_t pos_ = 0;  // into visible_
  State state_ = State::Unfiltered;
  TextInput filter_;
};

}  // namespace hovrel::uikit
