// The headless script: one command a line, '#' starts a comment, times in
// virtual milliseconds of timeGetTime.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/headless.h"

namespace qvo::headless {
namespace {

// The words are views into the line, not copies; "type" in parse() relies on that to find where
// its text starts.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole word must be the number: "12x" fails, and so does a value too large for T. *out may be
// changed even then, so callers give up on false.
template <class T>
bool number(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The buttons that click() in the driver sends as presses without a release. 0 means no such
// direction, and parse() tests for it.
int wheel_by_name(std::string_view s) {
  if (s == "up") return 4;
  if (s == "down") return 5;
  if (s == "left") return 6;
  if (s == "right") return 7;
  return 0;
}

int button_by_name(std::string_view s) {
  if (s == "left") return 1;
  if (s == "middle") return 2;
  if (s == "right") return 3;
  return 0;
}

}  // namespace

// Names are matched in lower case only, apart from single letters, which may be either.
std::optional<uint16_t> key_by_name(std::string_view n) {
  if (n.size() == 1 && std::isalnum(static_cast<unsigned char>(n[0])))
    return uint16_t(std::toupper(static_cast<unsigned char>(n[0])));
  struct Named {
    std::string_view name;
    uint16_t vk;
  };
  static constexpr Named named[] = {{"space", VK_SPACE}, {"enter", VK_RETURN},  {"escape", VK_ESCAPE},
                                    {"tab", VK_TAB},     {"shift", VK_SHIFT},   {"alt", VK_MENU},
                                    {"up", VK_UP},       {"down", VK_DOWN},     {"left", VK_LEFT},
                                    {"right", VK_RIGHT}, {"backspace", VK_BACK}};
  for (const Named& k : named) {
    if (k.name == n) return k.vk;
  }
  if (n.size() >= 2 && n[0] == 'f') {
    int f = 0;
    // "f4" gives VK_F1 + 3; "f0" and "f13" are refused.
    if (number(n.substr(1), &f) && f >= 1 && f <= 12) return uint16_t(VK_F1 + f - 1);
  }
  return std::nullopt;
}

// Reads settings into the script and each "at" line into a command, in the order written; use()
// sorts them by time later. The first bad line ends it with nothing returned and, if error is not
// null, a message that names the line.
std::optional<Script> parse(std::string_view text, std::string* error) {
  Script s;
  int lineNo = 0;
  // lines[i] is the line that commands[i] came from, for the check at the end.
  std::vector<int> lines;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
    return std::nullopt;
  };
  size_t pos = 0;
  // The end of the text still counts as the start of a line, so a last line needs no newline, and
  // an empty text gives a script of defaults. After the last line pos is set one past the end,
  // which stops the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    // Cuts at the first '#' wherever it stands, so the text of a "type" cannot hold one.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> w = words(line);
    if (w.empty()) continue;
    // Settings may stand anywhere in the script, and a later one replaces an earlier one.
    if (w[0] == "screen") {
      if (w.size() != 3 || !number(w[1], &s.width) || !number(w[2], &s.height) || s.width < 1 ||
          s.height < 1 || s.width > 16384 || s.height > 16384)
        return fail("screen needs a width and a height from 1 to 16384");
      continue;
    }
    if (w[0] == "clock") {
      if (w.size() != 2 || !number(w[1], &s.clock)) return fail("clock needs a millisecond count below 2^32");
      continue;
    }
    if (w[0] == "calendar") {
      if (w.size() != 2 || !number(w[1], &s.calendar) || s.calendar < 0)
        return fail("calendar needs a count of seconds");
      continue;
    }
    if (w[0] == "dpi") {
      if (w.size() != 2 || !number(w[1], &s.dpi) || s.dpi < 24 || s.dpi > 960)
        return fail("dpi needs a resolution from 24 to 960");
      continue;
    }
    if (w[0] != "at") return fail("unknown command \"" + std::string(w[0]) + "\"");
    Command c;
    if (w.size() < 3 || !number(w[1], &c.at)) return fail("at needs a time and a command");
    std::string_view what = w[2];
    size_t args = w.size() - 3;
    if (what == "shot") {
      if (args != 1) return fail("shot needs one file name");
      c.action = Action::Shot;
      c.text = std::string(w[3]);
    } else if (what == "key") {
      // A key name, after the modifiers held around it: "alt+f4", "shift+tab".
      std::string_view name = args == 1 ? w[3] : std::string_view{};
      // For "alt+f4" the first pass holds alt and leaves "f4", which has no plus and ends the
      // loop. In "ctrl+a" the unknown modifier clears held, and the command is refused. The search
      // from 1 keeps a leading plus from counting as a separator.
      bool held = true;
      for (size_t plus; held && (plus = name.find('+', 1)) != std::string_view::npos;
           name = name.substr(plus + 1)) {
        std::string_view mod = name.substr(0, plus);
        held = mod == "shift" || mod == "alt";
        if (held) c.held.push_back(mod == "shift" ? uint16_t(VK_SHIFT) : uint16_t(VK_MENU));
      }
      auto k = held ? key_by_name(name) : std::nullopt;
      if (!k)
        return fail(
            "key needs one key name (a letter, a digit, space, enter, escape, tab, shift, alt, f1..f12, "
            "up, down, left, right, backspace), after shift+ or alt+ for a key held with it");
      c.action = Action::Key;
      c.key = *k;
    } else if (what == "type") {
      if (args < 1) return fail("type needs the text to type");
      c.action = Action::Type;
      // Taken from the line and not from the words, so spaces inside the text keep their number.
      // Those at the end go, and with them the '\r' of a file with DOS line ends.
      size_t start = size_t(w[3].data() - line.data());
      c.text = std::string(line.substr(start));
      while (!c.text.empty() && std::isspace(static_cast<unsigned char>(c.text.back()))) c.text.pop_back();
    } else if (what == "move") {
      if (args != 2 || !number(w[3], &c.x) || !number(w[4], &c.y)) return fail("move needs x and y");
      c.action = Action::Move;
    } else if (what == "click" || what == "dblclick") {
      // The button is assigned inside the test: an unknown name gives 0, which fails it.
      if (args != 3 || !(c.button = button_by_name(w[3])) || !number(w[4], &c.x) || !number(w[5], &c.y))
        return fail(std::string(what) + " needs a button (left, middle, right), x and y");
      c.action = what == "click" ? Action::Click : Action::DblClick;
    } else if (what == "drag") {
      if (args != 5 || !(c.button = button_by_name(w[3])) || !number(w[4], &c.x) || !number(w[5], &c.y) ||
          !number(w[6], &c.x2) || !number(w[7], &c.y2))
        return fail("drag needs a button (left, middle, right), x and y, and the x and y it ends at");
      c.action = Action::Drag;
    } else if (what == "wheel") {
      if (args != 3 || !(c.button = wheel_by_name(w[3])) || !number(w[4], &c.x) || !number(w[5], &c.y))
        return fail("wheel needs a direction (up, down, left, right), x and y");
      c.action = Action::Wheel;
    } else if (what == "activity" || what == "activate-other" || what == "quit") {
      if (args != 0) return fail(std::string(what) + " takes no arguments");
      c.action = what == "activity" ? Action::Activity
                 : what == "quit"   ? Action::Quit
                                    : Action::ActivateOther;
    } else {
      return fail("unknown action \"" + std::string(what) + "\"");
    }
    lines.push_back(lineNo);
    s.commands.push_back(std::move(c));
  }
  // Done only now because a "clock" line may follow the commands it affects. lineNo is set back
  // first, so that fail() names the command's line and not the last one.
  for (size_t i = 0; i < s.commands.size(); ++i) {
    if (s.commands[i].at < s.clock) {
      lineNo = lines[i];
      return fail("at " + std::to_string(s.commands[i].at) + " lies before the clock's start");
    }
  }
  return s;
}

// Unlike in parse(), error must not be null here. *out is changed only on success.
bool load(const char* path, Script* out, std::string* error) {
  // stdio rather than iostreams: the programs then carry no locale machinery.
  std::FILE* in = std::fopen(path, "rb");
  std::string text;
  bool read = in != nullptr;
  if (in) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    // fread() returns 0 both at the end and on an error; this tells them apart, so a script read
    // halfway is not run as if it were whole.
    read = !std::ferror(in);
    std::fclose(in);
  }
  if (!read) {
    *error = std::string("cannot read the script ") + path;
    return false;
  }
  std::string why;
  auto parsed = parse(text, &why);
  if (!parsed) {
    *error = std::string(path) + ": " + why;
    return false;
  }
  *out = std::move(*parsed);
  return true;
}

}  // namespace qvo::headless
