// Command-line flags with the behaviour of Go's flag package, which the command
// documentation and scripts assume: -name or --name, -name=value, -name value for
// non-booleans, parsing stops at the first non-flag or "--", -h/-help prints usage.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"

namespace korvanta::core {

// Returned by FlagSet::parse for -h/-help (usage already printed).
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns a pointer to the flag's value, owned by the set and valid for its
  // lifetime; it holds the default until parse() sets it.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int* Int(const std::string& name, int def, const std::string& usage);
  long long* Int64(const std::string& name, long long def, const std::string& usage);
  double* Float64(const std::string& name, double def, const std::string& usage);

  // Where usage and errors go (standard error of the command).
  void setOutput(std::ostream& out) { out_ = &out; }
  // Replaces the default "Usage of NAME:" + defaults printer.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // On error prints the error line and the usage to the output and returns the
  // error; -h/-help returns ErrHelp() after printing the usage.
  Status parse(const std::vector<std::string>& args);

  const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag was given on the command line (Go's flag.Visit).
  bool given(const std::string& name) const { return given_.count(name) > 0; }
  const std::string& name() const { return name_; }

  void printDefaults(std::ostream& out) const;
  void printUsage() const;

 private:
  struct Flag;
  Flag& define(const std::string& name, const std::string& usage);
  Status parseOne(const std::vector<std::string>& args, size_t& i, bool& stop);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::set<std::string> given_;
  std::vector<std::string> rest_;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
};

}  // namespace korvanta::core
