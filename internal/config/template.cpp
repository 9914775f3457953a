/*
 * Renders operator templates by rewriting them into the syntax of the shared template engine and
 * running that. Escapes are parked as a private-use character during the rewrite and restored in
 * the finished output, so both passes need the same marker. Errors are reworded on the way out to
 * name the operator's placeholder.
 */
#include "internal/config/template.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "internal/base/gotemplate.hpp"

namespace hovrel::config {

namespace {

// U+E000: private use, so no operator text means it by accident.
constexpr std::string_view kEscapedDollarBrace = "\xEE\x80\x80";

const RE2& placeholderPattern() {
  static const RE2 re(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})");
  return re;
}

const RE2& emptyPlaceholderPattern() {
  static const RE2 re(R"(\$\{[\s]*\})");
  return re;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing the searched text
  // cannot loop.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

namespace detail {

base::Result<std::string> PreprocessTemplate(std::string_view text) {
  // Before the escape is looked at: "\${}" is refused as well.
  re2::StringPiece match;
  if (emptyPlaceholderPattern().Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t at = static_cast<size_t>(match.data() - text.data());
    std::string_view before = text.substr(0, at);
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    size_t nl = before.rfind('\n');
    // Columns are one-based and count bytes: in "a = 1\nbb = ${}" the match is at 11 and the
    // newline at 5, giving 6.
    size_t col = nl == std::string_view::npos ? at + 1 : at - nl;
    return base::Failf("config: empty ${{}} placeholder at line {} col {}", line, col);
  }
  std::string out(text);
  // Escapes go first, or the pattern below would match the "${X}" inside "\${X}".
  replaceAll(out, "\\${", kEscapedDollarBrace);
  RE2::GlobalReplace(&out, placeholderPattern(), "{{ .\\1 }}");
  return out;
}

base::Error FormatTemplateError(const base::Error& err) {
  constexpr std::string_view kMarker = "map has no entry for key \"";
  const std::string& msg = err.Message();
  // The last marker counts, since the engine's message may quote similar text earlier.
  if (size_t at = msg.rfind(kMarker); at != std::string::npos) {
    size_t start = at + kMarker.size();
    size_t end = msg.find('"', start);
    if (end != std::string::npos) {
      return base::Errorf("config: template var ${{{}}} is unset", msg.substr(start, end - start));
    }
  }
  return base::Errorf("config: rendering template: {}", err);
}

}  // namespace detail

base::Result<std::string> RenderTemplate(std::string_view tmpl, const TemplateVars& vars) {
  auto text = detail::PreprocessTemplate(tmpl);
  if (!text) return base::Fail(text.error());
  auto parsed = base::Template::Parse("app.ini", *text);
  if (!parsed) return base::Failf("config: parsing template: {}", parsed.error());
  auto out = parsed->Execute(vars);
  if (!out) return base::Fail(detail::FormatTemplateError(out.error()));
  replaceAll(*out, kEscapedDollarBrace, "${");
  return out;
}

}  // namespace hovrel::config
