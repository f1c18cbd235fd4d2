/*
 * Turns page text into a tree of nodes and later walks that tree against a data record to build
 * the page. Parsing is recursive descent: one cursor moves through the text, and each if or range
 * reads its own body until the closing action that ends it. Execution recurses over the same tree
 * with a stack of records that grows by one for each range item. Both stages stop at the first
 * error, so a caller gets a whole page or none.
 */
#include "server/template.h"

#include <fmt/core.h>

#include "core/strings.h"
#include "server/pages.h"

namespace korvanta::server {

// For a Range, body is repeated per item. For an If, body and otherwise are the two branches, and
// a missing else leaves otherwise empty, which writes nothing.
struct Template::Node {
  enum class Kind { Text, Value, If, Range };
  Kind kind = Kind::Text;
  std::string text;  // literal text, or the name an action reads
  std::vector<Node> body;
  std::vector<Node> otherwise;  // {{else}} part of an if
};

namespace {

using Node = Template::Node;

// The recursive parseList calls share pos and line, so a nested call leaves the cursor just past
// its closing action and the caller carries on from there.
struct Parser {
  std::string_view name;
  std::string_view text;
  size_t pos = 0;
  int line = 1;

  core::Error error(std::string_view what) const {
    return core::errorf("template {}:{}: {}", name, line, what);
  }

  // ".Name" -> "Name"; anything else is not a field reference.
  core::Result<std::string> field(std::string_view text) const {
    const std::string arg = core::trim(text);
    // A lone "." fails the length test. ".a.b" passes here, but its second dot is rejected by the
    // loop below.
    if (arg.size() < 2 || arg[0] != '.') {
      return core::fail(error(fmt::format("expected a field, got {}", core::quote(arg))));
    }
    for (char c : std::string_view(arg).substr(1)) {
      // The cast matters because isalnum is undefined for negative char values, which UTF-8 bytes
      // can be.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
        return core::fail(error(fmt::format("bad field name {}", core::quote(arg))));
      }
    }
    return arg.substr(1);
  }

  // Reads nodes until {{end}} / {{else}} (returned in `closer`) or the end of
  // the text (closer empty).
  core::Status parseList(std::vector<Node>& out, std::string& closer) {
    while (pos < text.size()) {
      size_t open = text.find("{{", pos);
      // With no further action, the rest of the text becomes one last literal.
      if (open == std::string_view::npos) open = text.size();
      if (open > pos) {
        std::string_view lit = text.substr(pos, open - pos);
        line += static_cast<int>(std::count(lit.begin(), lit.end(), '\n'));
        out.push_back({Node::Kind::Text, std::string(lit), {}, {}});
      }
      pos = open;
      if (pos >= text.size()) break;
      size_t close = text.find("}}", pos + 2);
      if (close == std::string_view::npos) return core::fail(error("unclosed action"));
      std::string action = core::trim(text.substr(pos + 2, close - pos - 2));
      // For "{{end}}" at 0, close is 5, the action is the three characters from 2, and pos becomes
      // 7.
      pos = close + 2;
      if (action == "end" || action == "else") {
        closer = action;
        return {};
      }
      if (action.starts_with("if ") || action.starts_with("range ")) {
        bool isIf = action.starts_with("if ");
        auto f = field(std::string_view(action).substr(isIf ? 3 : 6));
        if (!f) return core::fail(f.error());
        Node n{isIf ? Node::Kind::If : Node::Kind::Range, *f, {}, {}};
        std::string end;
        if (auto ok = parseList(n.body, end); !ok) return ok;
        // In "{{if .A}}x{{else}}y{{end}}" the first call stops at else with x in body, and the
        // second reads y up to end. A second else, or an else in a range, fails the check below.
        if (end == "else" && isIf) {
          if (auto ok = parseList(n.otherwise, end); !ok) return ok;
        }
        if (end != "end") {
          return core::fail(error(
              fmt::format("{} {} without {{{{end}}}}", isIf ? "if" : "range", core::quote(*f))));
        }
        out.push_back(std::move(n));
        continue;
      }
      auto f = field(action);
      if (!f) return core::fail(f.error());
      out.push_back({Node::Kind::Value, *f, {}, {}});
    }
    // An empty closer tells a nested caller that its end is missing, and tells Parse that the text
    // ended properly.
    closer.clear();
    return {};
  }
};

// The records a lookup walks: the innermost range item first.
using Scope = std::vector<const TemplateData*>;

// Each kind of name has its own map, so an inner flag doesn't hide an outer value of the same
// name. The result points into the caller's data, and null means no record has the name.
template <typename Map>
auto lookup(const Scope& scope, Map TemplateData::*member, std::string_view key) -> const
    typename Map::mapped_type* {
  for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
    const Map& m = (*it)->*member;
    if (auto found = m.find(key); found != m.end()) return &found->second;
  }
  return nullptr;
}

core::Status execute(std::string_view name, const std::vector<Node>& nodes, Scope& scope,
                     std::string& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Kind::Text:
        out += n.text;
        break;
      case Node::Kind::Value: {
        auto v = lookup(scope, &TemplateData::values, n.text);
        if (!v) return core::fail(core::errorf("template {}: no value {}", name, n.text));
        // Only values are escaped; literal template text goes out as written.
        out += escapeHTML(*v);
        break;
      }
      case Node::Kind::If: {
        auto f = lookup(scope, &TemplateData::flags, n.text);
        if (!f) return core::fail(core::errorf("template {}: no switch {}", name, n.text));
        // Names in the branch not taken, or in the body of an empty list, are never looked up, so
        // their absence goes unreported.
        if (auto ok = execute(name, *f ? n.body : n.otherwise, scope, out); !ok) return ok;
        break;
      }
      case Node::Kind::Range: {
        auto list = lookup(scope, &TemplateData::lists, n.text);
        if (!list) return core::fail(core::errorf("template {}: no list {}", name, n.text));
        for (const auto& item : *list) {
          scope.push_back(&item);
          auto ok = execute(name, n.body, scope, out);
          // Popped before the status check, so the scope is restored on failure too.
          scope.pop_back();
          if (!ok) return ok;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace

core::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Parser p{name, text};
  auto nodes = std::make_shared<std::vector<Node>>();
  std::string closer;
  if (auto ok = p.parseList(*nodes, closer); !ok) return core::fail(ok.error());
  // At the top level no block is open, so an end or else here has nothing to close.
  if (!closer.empty()) {
    return core::fail(p.error(fmt::format("unexpected {{{{{}}}}}", closer)));
  }
  Template t;
  t.name_ = std::string(name);
  t.nodes_ = std::move(nodes);
  return t;
}

core::Result<std::string> Template::Execute(const TemplateData& data) const {
  std::string out;
  Scope scope{&data};
  // A default-constructed Template has no nodes and gets an error instead of a null dereference.
  if (!nodes_) return core::fail(core::errorf("template {}: not parsed", name_));
  if (auto ok = execute(name_, *nodes_, scope, out); !ok) return core::fail(ok.error());
  return out;
}

}  // namespace korvanta::server
