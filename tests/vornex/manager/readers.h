// Test-side readers of the three definition formats, written from the formats'
// documented rules (systemd.syntax/systemd.service, cmd.exe batch parsing and
// the Microsoft C runtime's argument rules). A generated line is read back
// with them and must give the original values; anything the real reader would
// expand or treat as syntax (a specifier, a variable, a command separator) is
// reported as a problem instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::vornex::testing {

struct Parsed {
  std::vector<std::string> words;
  std::string problem;  // "" when the line reads cleanly
};

// One systemd command line (the part after "ExecStart="). The first word is
// the executable (specifiers only); later words also have "$$" read as "$".
inline Parsed readSystemdCommand(std::string_view line, bool environmentLine = false) {
  Parsed out;
  size_t i = 0;
  auto fail = [&](std::string why) {
    if (out.problem.empty()) out.problem = std::move(why);
  };
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    if (!environmentLine && out.words.size() > 0 && line[i] == ';' &&
        (i + 1 == line.size() || line[i + 1] == ' ')) {
      fail("unquoted ; separates commands");
    }
    std::string word;
    char quote = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        if (++i >= line.size()) {
          fail("trailing backslash");
          break;
        }
        switch (line[i]) {
          case '\\':
            word += '\\';
            break;
          case '"':
            word += '"';
            break;
          case '\'':
            word += '\'';
            break;
          case 't':
            word += '\t';
            break;
          case 'n':
            word += '\n';
            break;
          case 's':
            word += ' ';
            break;
          default:
            fail(std::string("unknown escape \\") + line[i]);
        }
        continue;
      }
      if (quote != 0 && c == quote) {
        quote = 0;
        continue;
      }
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
        continue;
      }
      word += c;
    }
    if (quote != 0) fail("unbalanced quoting");
    // Specifiers: "%%" is "%", any other "%x" would expand.
    std::string resolved;
    for (size_t k = 0; k < word.size(); ++k) {
      if (word[k] != '%') {
        resolved += word[k];
      } else if (k + 1 < word.size() && word[k + 1] == '%') {
        resolved += '%';
        ++k;
      } else {
        fail("specifier in " + word);
      }
    }
    // Variables (arguments of a command only): "$$" is "$", "$X"/"${X}" expand.
    if (!environmentLine && !out.words.empty()) {
      std::string plain;
      for (size_t k = 0; k < resolved.size(); ++k) {
        if (resolved[k] != '$') {
          plain += resolved[k];
        } else if (k + 1 < resolved.size() && resolved[k + 1] == '$') {
          plain += '$';
          ++k;
        } else {
          fail("variable in " + resolved);
          plain += '$';
        }
      }
      resolved = plain;
    }
    out.words.push_back(resolved);
  }
  return out;
}

// cmd.exe reading one batch line: "%%" is "%" (any other "%" expands), then
// outside double quotes "^" escapes the next character and & | < > end the
// command. Returns the command text the line runs.
inline std::string readCmdLine(std::string_view line, std::string& problem) {
  std::string expanded;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      expanded += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '%') {
      expanded += '%';
      ++i;
    } else if (problem.empty()) {
      problem = "variable expansion at " + std::string(line.substr(i));
    }
  }
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < expanded.size(); ++i) {
    char c = expanded[i];
    if (c == '"') {
      quoted = !quoted;
      out += c;
    } else if (!quoted && c == '^') {
      if (i + 1 < expanded.size()) out += expanded[++i];
    } else if (!quoted && (c == '&' || c == '|' || c == '<' || c == '>')) {
      if (problem.empty()) problem = "unquoted " + std::string(1, c) + " in " + expanded;
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// The C runtime's split of a command line into argv.
inline std::vector<std::string> readCrtArguments(std::string_view cmd) {
  std::vector<std::string> argv;
  size_t i = 0;
  // The program name: up to the next quote when quoted, else up to a blank.
  std::string program;
  if (i < cmd.size() && cmd[i] == '"') {
    ++i;
    while (i < cmd.size() && cmd[i] != '"') program += cmd[i++];
    if (i < cmd.size()) ++i;
  } else {
    while (i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t') program += cmd[i++];
  }
  argv.push_back(program);
  while (true) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i >= cmd.size()) break;
    std::string arg;
    bool inQuote = false;
    while (i < cmd.size()) {
      size_t slashes = 0;
      while (i < cmd.size() && cmd[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < cmd.size() && cmd[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
          ++i;
          continue;
        }
        if (inQuote && i + 1 < cmd.size() && cmd[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        inQuote = !inQuote;
        ++i;
        continue;
      }
      arg.append(slashes, '\\');
      if (i >= cmd.size()) break;
      if (!inQuote && (cmd[i] == ' ' || cmd[i] == '\t')) break;
      arg += cmd[i++];
    }
    argv.push_back(arg);
  }
  return argv;
}

// `set "KEY=VALUE"` after cmd's reading: set keeps the text between the first
// and the last quote.
inline std::optional<std::pair<std::string, std::string>> readCmdSet(std::string_view text) {
  if (!text.starts_with("set \"")) return std::nullopt;
  size_t last = text.rfind('"');
  if (last < 5) return std::nullopt;
  std::string body(text.substr(5, last - 5));
  size_t eq = body.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return std::make_pair(body.substr(0, eq), body.substr(eq + 1));
}

}  // namespace korvanta::vornex::testing
