#pragma once
// Operator templates of app.ini: INI text with ${NAME} placeholders, filled
// from a variable map. "\${" stands for a literal "${". Values go in
// verbatim, and a placeholder whose variable is missing is an error, never an
// empty value: an unset secret must not silently become "".

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::config {

using TemplateVars = std::map<std::string, std::string>;

base::Result<std::string> RenderTemplate(std::string_view tmpl, const TemplateVars& vars);

namespace detail {
// The template rewritten for the engine: "${NAME}" becomes "{{ .NAME }}" and
// "\${" a private-use character that rendering turns back into "${".
base::Result<std::string> PreprocessTemplate(std::string_view text);
// The engine's error as the operator sees it.
base::Error FormatTemplateError(const base::Error& err);
}  // namespace detail

}  // namespace hovrel::config
