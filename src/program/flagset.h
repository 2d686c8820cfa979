// Command-line flags in the classic single-dash style: -name=value, -name value, --name;
// booleans take a value only after "=". Parsing stops at the first argument that is not a flag
// (or after "--"). Usage text and error texts follow the common Go-style layout that users of
// the program know. Not thread-safe; parse once at start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace program {

class FlagSet {
 public:
  explicit FlagSet(std::string program_name) : program_(std::move(program_name)) {}
  void SetProgramName(std::string name) { program_ = std::move(name); }

  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (without the program name). On kError, error_text holds the message; the caller
  // prints it and Usage() to standard error.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& ErrorText() const { return error_; }
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool WasSet(const std::string& name) const;
  // "Usage of <program>:\n" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kInt, kString };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    bool b = false;
    int64_t i = 0;
    std::string s;
  };
  bool SetValue(const std::string& name, Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::map<std::string, bool> set_;
  std::string error_;
};

// "1", "t", "T", "TRUE", "true", "True" and their false forms ("0", "f", ...).
errors::Result<bool> ParseBool(const std::string& s);

}  // namespace program
