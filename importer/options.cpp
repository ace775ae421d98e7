/*
 * Turns the command line into an Options, or into a one-line reason why it cannot. parse() makes
 * one pass over the arguments, storing values as they come and noting which modes were asked for,
 * and only afterwards settles the mode, so the order of options does not matter. Values go through
 * strict readers that must use up the whole text, so trailing characters are an error. Options may
 * be partly filled when parse() returns false, so callers should use it only after true.
 */
#include "importer/options.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace qvoimport {

namespace {

// The digit test turns away a minus sign, which from_chars would accept. A number too big for int
// comes back as an error in ec, not as a wrapped value.
bool parse_side(const char* first, const char* last, int& side) {
  if (first == last || *first < '0' || *first > '9') return false;
  auto [end, ec] = std::from_chars(first, last, side);
  return ec == std::errc() && end == last && side >= 1 && side <= kMaxSide;
}

// A positive decimal number up to most, as "2.5"; nothing for anything else.
std::optional<double> parse_number(const std::string& text, double most) {
  double v = 0;
  const char* p = text.c_str();
  // Starting with a digit or a point rules out signs, blanks, "inf" and "nan", while ".5" is
  // allowed.
  if (text.empty() || !((*p >= '0' && *p <= '9') || *p == '.')) return std::nullopt;
  // The fixed format stops at an exponent, so "1e3" leaves "e3" unread and is refused below.
  auto [end, ec] = std::from_chars(p, p + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != p + text.size() || !(v > 0) || v > most) return std::nullopt;
  return v;
}

// Gives limits without trailing zeros: 3600 becomes "3600", where std::to_string would give
// "3600.000000".
std::string number_text(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

}  // namespace

double dissolve_bound(const Options& options) {
  if (options.dissolve) return *options.dissolve;
  // fit_photo() takes 0 as no bound. A --dissolve value cannot be mistaken for that, since
  // parse_number() refuses 0.
  return options.size ? 0 : kDefaultDissolveSeconds;
}

std::optional<Size> parse_size(const std::string& text) {
  // Splits at the first x: "1920x1080" gives 4, so the sides are characters 0 to 3 and 5 onwards.
  // In "1920x1080x2" the second side is "1080x2", which parse_side() refuses.
  size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return std::nullopt;
  Size s;
  const char* p = text.c_str();
  if (!parse_side(p, p + x, s.width) || !parse_side(p + x + 1, p + text.size(), s.height))
    return std::nullopt;
  return s;
}

bool parse(int argc, char** argv, Options& options, std::string& error) {
  bool check = false, help = false, version = false, into_given = false, limit_given = false;
  std::vector<std::string> operands;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" and an empty argument count as operands too.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // "--size WxH" and "--size=WxH" alike.
    std::string name = arg, value;
    bool inline_value = false;
    // Only long options can carry "=", and the first one splits: "--into=a=b" names the folder
    // "a=b".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    auto take_value = [&]() -> bool {
      if (inline_value) return true;
      if (i + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, even with a leading dash; advancing i
      // keeps the loop from reading it again.
      value = argv[++i];
      return true;
    };
    if (name == "--help" || name == "-h") {
      help = true;
    } else if (name == "--version") {
      version = true;
    } else if (name == "--check") {
      check = true;
    } else if (name == "--size" || name == "-s") {
      if (!take_value()) return false;
      options.size = parse_size(value);
      if (!options.size) {
        error =
            "--size wants WIDTHxHEIGHT, each 1 to " + std::to_string(kMaxSide) + ", not \"" + value + "\"";
        return false;
      }
    } else if (name == "--dissolve") {
      if (!take_value()) return false;
      options.dissolve = parse_number(value, kLongestDissolve);
      if (!options.dissolve) {
        error = "--dissolve wants seconds above 0, up to " + number_text(kLongestDissolve) + ", not \"" +
                value + "\"";
        return false;
      }
    } else if (name == "--max-megapixels") {
      if (!take_value()) return false;
      std::optional<double> limit = parse_number(value, kMostMegapixels);
      if (!limit) {
        error = "--max-megapixels wants a number above 0, up to " + number_text(kMostMegapixels) +
                ", not \"" + value + "\"";
        return false;
      }
      options.megapixels = *limit;
      limit_given = true;
    } else if (name == "--into" || name == "-d") {
      if (!take_value()) return false;
      if (value.empty()) {
        error = "--into needs a folder";
        return false;
      }
      options.into = value;
      into_given = true;
    } else {
      error = "unknown option " + arg;
      return false;
    }
    // Catches the likes of "--help=x", whose flag is already set by now; returning false keeps it
    // from taking effect.
    if (inline_value && name != "--size" && name != "--into" && name != "--dissolve" &&
        name != "--max-megapixels") {
      error = "option " + name + " takes no value";
      return false;
    }
  }

  // Help wins over version and version over check, but a bad option anywhere before "--" has
  // already failed above.
  if (help) {
    options.mode = Options::Mode::Help;
    return true;
  }
  if (version) {
    options.mode = Options::Mode::Version;
    return true;
  }
  if (check) {
    // into and megapixels hold defaults, so only the separate flags can tell that they were given.
    if (options.size || into_given || options.dissolve || limit_given) {
      error = "--check takes only a folder";
      return false;
    }
    if (operands.size() > 1) {
      error = "--check looks in one folder";
      return false;
    }
    options.mode = Options::Mode::Check;
    if (!operands.empty()) options.into = operands[0];
    return true;
  }
  if (operands.empty()) {
    error = "no picture given";
    return false;
  }
  options.pictures = std::move(operands);
  return true;
}

}  // namespace qvoimport
