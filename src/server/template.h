// The pages' small template language: literal HTML with {{.Name}} values,
// {{if .Flag}} … {{else}} … {{end}} and {{range .List}} … {{end}}. Every value
// is HTML-escaped when it is written, so text from the store or from a result
// can never become markup. A template is parsed once; a malformed one is an
// error at parse time, not a broken page later.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::server {

// What a template reads: text values, switches and lists of nested records. A
// name not found in a range's record is looked up in the enclosing ones.
struct TemplateData {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, bool, std::less<>> flags;
  std::map<std::string, std::vector<TemplateData>, std::less<>> lists;
};

class Template {
 public:
  // name appears in parse and execution errors.
  static core::Result<Template> Parse(std::string_view name, std::string_view text);
  // A name the template uses but the data lacks is an error.
  core::Result<std::string> Execute(const TemplateData& data) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace korvanta::server
