/*
 * Turns a command and its environment into the text of a systemd unit, a launchd property list or
 * a Windows command script. Values take the same path in each format: the checks for arguments and
 * environment run first and end in checkDefinitionValue, then a format-specific escaper writes the
 * text. The escapers have no error path and rely on those checks, so a new caller must run the
 * checks before escaping. A refused value returns an error in place of the text, so no partial
 * definition gets out. The functions keep no state between calls.
 */
#include "vornex/service_definitions.h"

#include <filesystem>
#include <system_error>

#include "core/strings.h"
#include "vornex/config.h"
#include "vornex/detail.h"

namespace korvanta::vornex {
namespace {

// Length of the UTF-8 sequence at s[i] when it is a well-formed scalar value
// that XML allows, else 0.
size_t utf8Length(std::string_view s, size_t i) {
  // Bytes are compared as unsigned, since plain char may be signed and 0xC3 would then be
  // negative.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms, so
  // none of them may lead. The size test has to come before the loop, which reads up to s[i + n -
  // 1].
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload bits. For C3 A9, n is 2 and the mask 0x1F, which gives
  // 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  // Range tests need the decoded value: E0 80 80 has well-formed bytes but decodes to 0, and ED A0
  // 80 decodes to the surrogate 0xD800.
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

bool isEnvName(std::string_view key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // A digit may not come first: A1 passes, 1A does not. As "=" is refused too, the first "=" of
    // a written KEY=value always ends the name.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

core::Status checkEnvironment(const ServiceEnvironment& env) {
  for (const auto& [key, value] : env) {
    // The name is checked before the value because the value's error message contains the name
    // unquoted.
    if (!isEnvName(key)) {
      return core::fail(core::errorf("invalid environment variable name {}", core::quote(key)));
    }
    if (auto st = checkDefinitionValue(fmt::format("environment value {}", key), value); !st) {
      return st;
    }
  }
  return {};
}

core::Status checkArguments(const std::vector<std::string>& args) {
  // systemdCommand reads args[0] right after this check, so an empty list must fail here. An empty
  // string as an argument is accepted.
  if (args.empty()) return core::fail(core::Error("service command is empty"));
  for (const auto& a : args) {
    if (auto st = checkDefinitionValue("service command argument", a); !st) return st;
  }
  return {};
}

// systemd: the characters that end or change an unquoted word.
bool systemdNeedsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\r\"'\\;") != std::string_view::npos;
}

// Escapes one systemd word; dollars is false for the executable, which systemd
// does not expand variables in.
std::string systemdWord(std::string_view arg, bool quoted, bool dollars) {
  // With quoted and dollars set, the argument a "$5" 10% becomes "a \"$$5\" 10%%". Line breaks
  // have no case here because checkDefinitionValue has already refused them.
  std::string out;
  if (quoted) out.push_back('"');
  for (char c : arg) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += dollars ? "$$" : "$";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  if (quoted) out.push_back('"');
  return out;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// cmd reads "%" as the start of a variable in a script, even inside quotes.
std::string cmdPercents(std::string_view s) { return core::replaceAll(s, "%", "%%"); }

// One argument for a script line: inside double quotes cmd treats & | < > ^ as
// text; an embedded quote is written twice, which keeps cmd's quoting on and
// which the C runtime reads back as one quote; backslashes before a quote are
// doubled because the C runtime halves them there.
std::string cmdArgument(std::string_view arg) {
  std::string out = "\"";
  // Counts backslashes not yet written, because how many to write depends on the character after
  // them: a\b stays a\b, while a\"b becomes a\\""b.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2, '\\');
      out += "\"\"";
    } else {
      out.append(slashes, '\\');
      if (c == '%') {
        out += "%%";
      } else {
        out.push_back(c);
      }
    }
    slashes = 0;
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

// `set "KEY=VALUE"`: set keeps what lies between the first and the last quote
// of the line. A quote inside the value turns cmd's quoting off until the next
// one, so the metacharacters between them are escaped with "^".
std::string cmdSetLine(std::string_view key, std::string_view value) {
  std::string out = "set \"" + cmdPercents(key) + "=";
  // Starts true because the quote after set is already open. The value a"b&c"d becomes a"b^&c"d; a
  // "^" added inside quotes would stay in the value as text.
  bool quoted = true;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
      out.push_back(c);
    } else if (c == '%') {
      out += "%%";
    } else if (!quoted && std::string_view("^&|<>()").find(c) != std::string_view::npos) {
      out.push_back('^');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string scheduledTaskRun(std::string_view scriptPath) {
  // Nothing in the path is checked or escaped here; the caller must pass one without a quote.
  return "\"" + std::string(scriptPath) + "\"";
}

core::Status checkDefinitionValue(std::string_view what, std::string_view value) {
  // Checked first: the value is not quoted into the message.
  if (value.size() > kMaxPathBytes) {
    return core::fail(
        core::errorf("{} is longer than {} bytes and cannot be written into a service definition",
                     what, kMaxPathBytes));
  }
  for (size_t i = 0; i < value.size();) {
    auto c = static_cast<unsigned char>(value[i]);
    // Must come before utf8Length, which returns 1 for any byte below 0x80, control characters
    // included. A tab is let through.
    if (c < 0x20 && c != '\t') {
      return core::fail(core::errorf(
          "{} {} contains a line break, NUL or other control character and cannot be written "
          "into a service definition",
          what, core::quote(value)));
    }
    size_t n = utf8Length(value, i);
    if (n == 0) {
      return core::fail(
          core::errorf("{} {} is not valid UTF-8 and cannot be written into a service definition",
                       what, core::quote(value)));
    }
    // Moves by whole sequences, so the next round starts at a lead byte again.
    i += n;
  }
  return {};
}

core::Result<std::string> systemdCommand(const std::vector<std::string>& args) {
  if (auto st = checkArguments(args); !st) return core::fail(st.error());
  if (!args[0].starts_with('/')) {
    return core::fail(core::errorf(
        "systemd service command needs an absolute executable path, got {}", core::quote(args[0])));
  }
  // systemd takes no quotes, backslashes or control characters in the
  // executable's own path, however they are escaped.
  if (args[0].find_first_of("\"'\\\t\x7f") != std::string::npos) {
    return core::fail(core::errorf(
        "executable path {} cannot be used in a systemd unit: systemd refuses quotes, backslashes "
        "and control characters in it",
        core::quote(args[0])));
  }
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // Only the executable, at index 0, keeps a single "$". The list /opt/vorn, a b, $X, 50% gives
    // /opt/vorn "a b" $$X 50%%.
    out += systemdWord(args[i], systemdNeedsQuotes(args[i]), i > 0);
  }
  return out;
}

core::Result<std::string> systemdEnvironmentLine(std::string_view key, std::string_view value) {
  if (auto st = checkEnvironment({{std::string(key), std::string(value)}}); !st) {
    return core::fail(st.error());
  }
  std::string assignment = std::string(key) + "=" + std::string(value);
  bool quoted = key == "PATH" || value.find_first_of(" \t\n\r\"'\\") != std::string_view::npos;
  // The quotes enclose the whole assignment, as in Environment="A=x y", and "$" stays single
  // because systemd expands no variables in Environment=.
  return "Environment=" + systemdWord(assignment, quoted, false);
}

core::Result<std::string> modelServiceUnit(const std::vector<std::string>& command,
                                           const ServiceEnvironment& env) {
  auto exec = systemdCommand(command);
  if (!exec) return core::fail(exec.error());
  std::string out =
      "[Unit]\nDescription=Vornex vLLM Model Service\nAfter=network-online.target\n"
      "Wants=network-online.target\n\n[Service]\nType=simple\n";
  for (const auto& [key, value] : env) {
    auto line = systemdEnvironmentLine(key, value);
    if (!line) return core::fail(line.error());
    out += *line + "\n";
  }
  out += "ExecStart=" + *exec + "\n";
  // Restart=no leaves the model down after it exits. KillMode=control-group makes a stop reach the
  // processes vLLM has spawned as well, and TimeoutStopSec allows 90 seconds before they are
  // killed.
  out +=
      "Restart=no\nTimeoutStopSec=90\nKillMode=control-group\n\n[Install]\n"
      "WantedBy=multi-user.target\n";
  return out;
}

core::Result<std::string> launchdPlist(std::string_view label, const std::vector<std::string>& args,
                                       const ServiceEnvironment& env) {
  if (auto st = checkDefinitionValue("service label", label); !st) return core::fail(st.error());
  if (auto st = checkArguments(args); !st) return core::fail(st.error());
  if (auto st = checkEnvironment(env); !st) return core::fail(st.error());
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  out += "    <key>Label</key>\n    <string>" + xmlEscape(label) + "</string>\n";
  out += "    <key>ProgramArguments</key>\n    <array>\n";
  for (const auto& a : args) out += "      <string>" + xmlEscape(a) + "</string>\n";
  out += "    </array>\n";
  if (!env.empty()) {
    out += "    <key>EnvironmentVariables</key>\n    <dict>\n";
    for (const auto& [key, value] : env) {
      out += "      <key>" + xmlEscape(key) + "</key><string>" + xmlEscape(value) + "</string>\n";
    }
    out += "    </dict>\n";
  }
  // The agent starts when it is loaded but is not kept alive, so an exit is final until something
  // starts it again.
  out +=
      "    <key>RunAtLoad</key>\n    <true/>\n"
      "    <key>KeepAlive</key>\n    <false/>\n"
      "    <key>ThrottleInterval</key>\n    <integer>5</integer>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

core::Result<std::string> windowsCommandScript(const std::vector<std::string>& args,
                                               const ServiceEnvironment& env) {
  if (auto st = checkArguments(args); !st) return core::fail(st.error());
  if (auto st = checkEnvironment(env); !st) return core::fail(st.error());
  std::string out = "@echo off\r\n";
  for (const auto& [key, value] : env) out += cmdSetLine(key, value) + "\r\n";
  // The label stands after the set lines, so the environment is set once and each round repeats
  // only the command and the wait.
  out += ":korvanta_restart\r\n";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += cmdArgument(args[i]);
  }
  out += "\r\ntimeout /t 5 /nobreak >nul\r\ngoto korvanta_restart\r\n";
  return out;
}

ServiceEnvironment modelServiceEnvironment(std::string_view goos, const std::string& vllmExecutable,
                                           bool useModelScope, std::string_view currentPath) {
  std::string resolved = vllmExecutable;
  std::error_code ec;
  // With the error code overload a missing file does not throw; the path is then used as given.
  // Resolving a link matters because PATH and VIRTUAL_ENV must name the folder that really holds
  // vLLM.
  auto real = std::filesystem::canonical(vllmExecutable, ec);
  if (!ec) resolved = real.string();
  std::string binDir = detail::dirFor(goos, resolved);

  ServiceEnvironment env;
  env["PYTHONUNBUFFERED"] = "1";
  env["VLLM_USE_FLASHINFER_SAMPLER"] = "0";
  // Without a current PATH the separator is left out, since it would add an empty entry, which
  // POSIX systems read as the working directory.
  env["PATH"] = currentPath.empty()
                    ? binDir
                    : binDir + detail::pathListSeparatorFor(goos) + std::string(currentPath);
  std::string venv = detail::dirFor(goos, binDir);
  // For /opt/venv/bin this sets /opt/venv. A parent that is empty, "." or "/" names no virtual
  // environment, so the variable stays unset.
  if (!venv.empty() && venv != "." && venv != "/") env["VIRTUAL_ENV"] = venv;
  if (useModelScope) env["VLLM_USE_MODELSCOPE"] = "True";
  return env;
}

}  // namespace korvanta::vornex
