/*
 * Implements the single-dash option parser: Bool and String register flags bound to variables the
 * caller owns, Parse walks the arguments and hands each option to TakeFlag, which writes its value
 * straight into the bound variable, and Usage renders the help text that both help and errors
 * return. The defaults shown in the help are the targets' values at registration, so a target must
 * hold its default before it is registered.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace app {
namespace {

// The spellings of a boolean value; nothing for any other text.
std::optional<bool> ParseBool(const std::string& value) {
  // Matching is exact and case-sensitive against these lists, so "yes" or "tRUE" yields nothing
  // and TakeFlag reports a parse error.
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  // Only the pointer is stored, so the target must outlive Parse; its current value becomes the
  // default shown in the help.
  flags_.push_back({name, true, target, nullptr, usage, *target ? "true" : "false"});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  flags_.push_back({name, false, nullptr, target, usage, *target});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorting by name keeps the help independent of registration order; flags_ no longer grows here,
  // so the pointers stay valid.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->isBool) line += " string";
    // Short boolean names keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    if (!f->isBool && !f->defaultValue.empty())
      line += fmt::format(" (default {:?})", f->defaultValue);
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends option parsing; it and everything
    // after it go to rest().
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      i++;
      break;
    }
    if (Outcome o = TakeFlag(args, i, err); o != Outcome::kOk) return o;
  }
  // After "--", i already points past it, so "--" itself is not kept in rest_.
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

FlagSet::Outcome FlagSet::TakeFlag(const std::vector<std::string>& args, size_t& i,
                                   std::string& err) {
  auto fail = [&](const std::string& problem) {
    err = problem + "\n" + Usage();
    return Outcome::kError;
  };
  const std::string& a = args[i];
  // Both "-name" and "--name" are accepted; "---x" leaves a name starting with '-', which is
  // refused.
  std::string name = a.substr(a[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
  std::string value;
  bool hasValue = false;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  Flag* f = Find(name);
  if (!f) {
    // -h and -help mean help only when no flag of that name was registered.
    if (name == "h" || name == "help") {
      err = Usage();
      return Outcome::kHelp;
    }
    return fail("flag provided but not defined: -" + name);
  }
  if (f->isBool) {
    // A bare boolean means true and never takes the next argument, so in "-headless false" the
    // "false" becomes the first non-option.
    auto parsed = hasValue ? ParseBool(value) : std::optional<bool>(true);
    if (!parsed) {
      return fail(fmt::format("invalid boolean value {:?} for -{}: parse error", value, name));
    }
    *f->boolTarget = *parsed;
    return Outcome::kOk;
  }
  if (!hasValue) {
    if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
    // The next argument is taken even when it starts with '-': "-listen -x" sets listen to "-x".
    value = args[++i];
  }
  *f->stringTarget = value;
  return Outcome::kOk;
}

}  // namespace app
