#pragma once
// The small part of Go's text/template that our built-in texts need, with
// Go's semantics and error texts, so that a text written for the Go tools
// renders to the same bytes here:
//
//   {{.Name}}                          the value of Name
//   {{if .A}}..{{else if .B}}..{{else}}..{{end}}   a non-empty value is true
//   {{/* comment */}}                  dropped
//   {{- and -}}                        trim the white space before / after
//
// Values are inserted verbatim (text/template escapes nothing). A name the
// data lacks is an error, never empty text, as with Option("missingkey=error").
// Parse once, render many: a Template is immutable and may be shared.

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::base {

using TemplateData = std::map<std::string, std::string>;

// A record's fields as (name, value) in the record's order; TemplateData can
// be built straight from it.
using TemplateFields = std::vector<std::pair<std::string, std::string>>;

// The first field, in order, whose value holds one of the `refused` bytes,
// with that byte. Renderers use it to refuse values that would change the
// structure of the text they land in rather than just fill a slot.
struct RefusedByte {
  std::string field;
  char byte;
};
std::optional<RefusedByte> FindRefusedByte(const TemplateFields& fields, std::string_view refused);

// Byte sets for FindRefusedByte and RenderChecked. In a systemd unit a line
// break or NUL would start a directive of its own; inside a double-quoted
// string of a shell script run by root, `"`, `$`, backtick and backslash
// also end the string or expand.
inline constexpr std::string_view kUnitFileRefused("\r\n\0", 3);
inline constexpr std::string_view kShellQuotedRefused("\r\n\0\"$`\\", 7);

class Template {
 public:
  // Parse errors read like Go's: "template: NAME:LINE: unexpected EOF".
  static Result<Template> Parse(std::string name, std::string_view text);

  const std::string& Name() const { return name_; }

  // A missing name fails with Go's text:
  // `template: NAME:LINE:COL: executing "NAME" at <.X>: map has no entry for key "X"`.
  Result<std::string> Execute(const TemplateData& data) const;

  struct Node;

 private:
  Template(std::string name, std::string text, std::shared_ptr<const std::vector<Node>> root)
      : name_(std::move(name)), text_(std::move(text)), root_(std::move(root)) {}
  Status exec(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) const;
  Result<const std::string*> lookup(const Node& field, const TemplateData& data) const;

  std::string name_;
  std::string text_;  // the source, for the line and column of errors
  std::shared_ptr<const std::vector<Node>> root_;
};

// The checks a renderer of service definitions runs, worded for its owner
// and the text it renders ("gitea", "openrc unit"):
// RequireFields fails on the first of names whose value is empty,
// "gitea: openrc unit LogDir is empty".
Status RequireFields(const TemplateFields& fields, std::string_view owner, std::string_view what,
                     std::initializer_list<std::string_view> names);
// RenderChecked refuses a value holding a refused byte, naming the byte in
// Go's quoting (gitea: unit User holds a forbidden character "\n"), then
// executes t over fields, failing as "gitea: rendering unit: <cause>"; a
// failed Parse is such a cause.
Result<std::string> RenderChecked(const Result<Template>& t, const TemplateFields& fields,
                                  std::string_view refused, std::string_view owner,
                                  std::string_view what);

}  // namespace hovrel::base
