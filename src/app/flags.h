// Single-dash command-line options in the common style: "-name value",
// "-name=value", boolean "-name" or "-name=false"; parsing stops at the first
// argument that is not an option or after "--".
#pragma once

#include <string>
#include <vector>

namespace app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(const std::string& name, bool* target, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (program name excluded). On kHelp and kError the usage (and
  // the problem) has been written to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::string& err);
  std::string Usage() const;
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    bool isBool;
    bool* boolTarget;
    std::string* stringTarget;
    std::string usage;
    std::string defaultValue;
  };
  Flag* Find(const std::string& name);
  // Takes the flag at `args[i]`, and its value from the next argument when
  // it needs one (then `i` moves past it).
  Outcome TakeFlag(const std::vector<std::string>& args, size_t& i, std::string& err);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace app
