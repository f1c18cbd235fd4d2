/*
 * Turns an argument list into typed values that the caller already holds pointers to. Defining a
 * flag puts a heap-allocated record in a map sorted by name and hands back the address of the
 * value inside it. Parsing then walks the arguments one by one, writes into those records and
 * keeps the remainder as positional arguments, so flags must be defined before parsing starts. A
 * bad argument is reported together with a usage text built from the same records.
 */
#include "core/flags.h"

#include <iostream>
#include <variant>

#include "core/strings.h"

namespace korvanta::core {

const Error& ErrHelp() {
  static const Error e = Error::sentinel("flag: help requested");
  return e;
}

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  // The alternative stored at definition fixes the flag's type: parseOne picks its parser by it,
  // and the pointer given to the caller points into it, so later writes must keep the same
  // alternative.
  std::variant<std::string, bool, int, long long, double> value;
  // Kept apart from value because parsing overwrites value, while the usage text must still show
  // the original default.
  std::string defText;  // default as Go prints it
  bool isZeroDefault = false;
};

namespace {

std::string formatFloat(double v) { return formatNumber(v); }

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Defined here, where Flag is complete, because destroying the unique_ptr entries needs the full
// type.
FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::define(const std::string& name, const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = usage;
  auto& ref = *f;
  // Each Flag has its own heap allocation, so adding more flags does not move values already
  // handed out. Define a name once: a second definition destroys the first Flag, and the earlier
  // pointer with it.
  flags_[name] = std::move(f);
  return ref;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  auto& f = define(name, usage);
  f.value = def;
  f.defText = def;
  f.isZeroDefault = def.empty();
  return &std::get<std::string>(f.value);
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto& f = define(name, usage);
  f.value = def;
  f.defText = def ? "true" : "false";
  f.isZeroDefault = !def;
  return &std::get<bool>(f.value);
}

int* FlagSet::Int(const std::string& name, int def, const std::string& usage) {
  auto& f = define(name, usage);
  f.value = def;
  f.defText = std::to_string(def);
  f.isZeroDefault = def == 0;
  return &std::get<int>(f.value);
}

long long* FlagSet::Int64(const std::string& name, long long def, const std::string& usage) {
  auto& f = define(name, usage);
  f.value = def;
  f.defText = std::to_string(def);
  f.isZeroDefault = def == 0;
  return &std::get<long long>(f.value);
}

double* FlagSet::Float64(const std::string& name, double def, const std::string& usage) {
  auto& f = define(name, usage);
  f.value = def;
  f.defText = formatFloat(def);
  f.isZeroDefault = def == 0;
  return &std::get<double>(f.value);
}

void FlagSet::printDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A `word` in back quotes names the argument, as Go's UnquoteUsage does.
    std::string usage = f->usage;
    std::string argName;
    // A usage of "read `file` first" gives the argument name "file" and the text "read file
    // first". Without a closing quote, e stays npos and the type supplies the name instead.
    auto b = usage.find('`');
    auto e = b == std::string::npos ? std::string::npos : usage.find('`', b + 1);
    if (e != std::string::npos) {
      argName = usage.substr(b + 1, e - b - 1);
      usage = usage.substr(0, b) + argName + usage.substr(e + 1);
    } else if (std::holds_alternative<std::string>(f->value)) {
      argName = "string";
    } else if (std::holds_alternative<int>(f->value) ||
               std::holds_alternative<long long>(f->value)) {
      argName = "int";
    } else if (std::holds_alternative<double>(f->value)) {
      argName = "float";
    }
    if (std::holds_alternative<bool>(f->value) && e == std::string::npos) argName.clear();
    if (!argName.empty()) line += " " + argName;
    // Four characters are just "  -v", a one-letter flag without an argument name, which leaves
    // room for the usage on the same line. Anything longer, such as "  -n int", moves it to the
    // next line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += replaceAll(usage, "\n", "\n    \t");
    if (!f->isZeroDefault) {
      if (std::holds_alternative<std::string>(f->value)) {
        line += " (default " + quote(f->defText) + ")";
      } else {
        line += " (default " + f->defText + ")";
      }
    }
    out << line << "\n";
  }
}

void FlagSet::printUsage() const {
  // A custom printer is not handed the output stream, so it has to choose its own destination.
  if (usage_) {
    usage_();
    return;
  }
  std::ostream& out = out_ ? *out_ : std::cerr;
  if (name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << name_ << ":\n";
  }
  printDefaults(out);
}

Status FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& stop) {
  const std::string& s = args[i];
  // A lone "-" and an empty argument count as non-flags. The index is left alone, so the argument
  // that stops parsing becomes the first positional one.
  if (s.size() < 2 || s[0] != '-') {
    stop = true;
    return {};
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++i;
      stop = true;
      return {};
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail(errorf("bad flag syntax: {}", s));
  }
  // Step past the flag before looking for its value, so that args[i] below is the argument after
  // it.
  ++i;
  bool hasValue = false;
  std::string value;
  // Splits at the first "=", so "-env=a=b" sets env to "a=b", and "-env=" supplies an explicit
  // empty value.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised after the lookup fails, so a program may define its own -h or -help.
    if (name == "help" || name == "h") return fail(ErrHelp());
    return fail(errorf("flag provided but not defined: -{}", name));
  }
  Flag& f = *it->second;
  // A boolean does not consume the next argument: in "-v false", v becomes true and "false" ends
  // the flags. Turning it off takes "-v=false".
  if (auto* b = std::get_if<bool>(&f.value)) {
    if (hasValue) {
      auto v = parseBool(value);
      if (!v)
        return fail(errorf("invalid boolean value {} for -{}: parse error", quote(value), name));
      *b = *v;
    } else {
      *b = true;
    }
  } else {
    if (!hasValue) {
      if (i >= args.size()) return fail(errorf("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-n -5" yields -5.
      value = args[i++];
    }
    auto bad = [&] {
      return fail(errorf("invalid value {} for flag -{}: parse error", quote(value), name));
    };
    if (auto* sv = std::get_if<std::string>(&f.value)) {
      *sv = value;
    } else if (auto* iv = std::get_if<int>(&f.value)) {
      auto v = parseInt(value);
      if (!v) return bad();
      // Checked before narrowing: 3000000000 parses as a long long but exceeds 2147483647, and the
      // cast would change it.
      if (*v > INT32_MAX || *v < INT32_MIN) {
        return fail(
            errorf("invalid value {} for flag -{}: value out of range", quote(value), name));
      }
      *iv = static_cast<int>(*v);
    } else if (auto* lv = std::get_if<long long>(&f.value)) {
      auto v = parseInt(value);
      if (!v) return bad();
      *lv = *v;
    } else if (auto* dv = std::get_if<double>(&f.value)) {
      auto v = parseDouble(value);
      if (!v) return bad();
      *dv = *v;
    }
  }
  // Reached once the value was accepted, so given() tells an explicit setting from a default, even
  // when both are equal.
  given_.insert(name);
  return {};
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  bool stop = false;
  while (i < args.size() && !stop) {
    auto st = parseOne(args, i, stop);
    if (!st) {
      std::ostream& out = out_ ? *out_ : std::cerr;
      // A help request prints just the usage, without an error line above it.
      if (!is(st.error(), ErrHelp())) out << st.error().message() << "\n";
      printUsage();
      return st;
    }
  }
  // For "-v a -x" with a boolean v this stores "a" and "-x". After an error it is not reached, and
  // flags set earlier keep their new values.
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

}  // namespace korvanta::core
