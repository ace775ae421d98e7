// The text form of a dialog template, read when the dialog opens. One statement
// a line; '#' outside quotes starts a comment:
//
//   DIALOG  <x> <y> <cx> <cy> <style>                     position, client size, style
//   CAPTION "<text>"
//   CONTROL <class> <id> "<text>" <x> <y> <cx> <cy> <style>  in tab order
//
// Positions and sizes are dialog units. A style is names or numbers joined by
// '|'; every control is WS_CHILD | WS_VISIBLE besides. Text takes \" \\ and \n.
#include <charconv>
#include <cstring>

#include "user/controls.h"
#include "user/dialog.h"

namespace qvo::user {
namespace {

// The parser works on these words rather than on raw text. The quoted mark keeps a text such as
// "5" from passing for a number or a style name, and it lets an empty text "" still count as a
// word.
struct Word {
  std::string text;
  bool quoted = false;
};

struct Named {
  const char* name;
  DWORD value;
};

// Names match exactly, case included. A style that is not listed here can still be written as a
// number.
constexpr Named kStyles[] = {
    {"WS_POPUP", WS_POPUP},
    {"WS_CAPTION", WS_CAPTION},
    {"WS_BORDER", WS_BORDER},
    {"WS_DLGFRAME", WS_DLGFRAME},
    {"WS_SYSMENU", WS_SYSMENU},
    {"WS_VISIBLE", WS_VISIBLE},
    {"WS_DISABLED", WS_DISABLED},
    {"WS_GROUP", WS_GROUP},
    {"WS_TABSTOP", WS_TABSTOP},
    {"BS_PUSHBUTTON", BS_PUSHBUTTON},
    {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
    {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX},
    {"BS_AUTORADIOBUTTON", BS_AUTORADIOBUTTON},
    {"ES_LEFT", ES_LEFT},
    {"SS_LEFT", SS_LEFT},
    {"SS_CENTER", SS_CENTER},
    {"SS_RIGHT", SS_RIGHT},
    {"SS_NOPREFIX", SS_NOPREFIX},
    {"SHADE_GROUP", kShadeGroup},
    {"SHADE_LINE", kShadeLine},
};

// Splits a line into words and quoted texts; false on an unclosed quote or a bad escape.
bool split(std::string_view line, std::vector<Word>* out, std::string* why) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // The bar counts as a blank, so "WS_POPUP|WS_CAPTION" and "WS_POPUP | WS_CAPTION" both give
    // two words, which style() then joins with OR.
    if (c == ' ' || c == '\t' || c == '\r' || c == '|') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      Word w{"", true};
      // The loop steps over the opening quote first and stops on the closing one, which the
      // increment after the loop skips.
      for (++i;; ++i) {
        if (i >= line.size()) return *why = "the text has no closing quote", false;
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (++i >= line.size()) return *why = "the text has no closing quote", false;
          char e = line[i];
          if (e == 'n')
            w.text += '\n';
          else if (e == '"' || e == '\\')
            w.text += e;
          else
            return *why = std::string("unknown escape \\") + e, false;
        } else {
          w.text += line[i];
        }
      }
      ++i;
      out->push_back(std::move(w));
    } else {
      // A quote or '#' also ends a bare word, so 5"abc" gives the number 5 and then the text abc.
      // The ending character is left for the next pass.
      size_t end = line.find_first_of(" \t\r|#\"", i);
      if (end == std::string_view::npos) end = line.size();
      out->push_back(Word{std::string(line.substr(i, end - i)), false});
      i = end;
    }
  }
  return true;
}

bool integer(const Word& w, int* out) {
  if (w.quoted || w.text.empty()) return false;
  const char* b = w.text.data();
  const char* e = b + w.text.size();
  auto [p, ec] = std::from_chars(b, e, *out);
  // The whole word must be used up, so "12a" fails, and the value must fit 16 signed bits: 40000
  // parses but is refused. *out may have been written even then, so a caller must drop it on
  // false.
  return ec == std::errc() && p == e && *out >= -32768 && *out <= 32767;
}

// Joins the words from index from to the end of the line. With no words left the style is 0, which
// is why a statement may leave its style out.
bool style(const std::vector<Word>& words, size_t from, DWORD* out, std::string* why) {
  *out = 0;
  for (size_t i = from; i < words.size(); ++i) {
    const Word& w = words[i];
    const std::string& t = w.text;
    uint32_t v = 0;
    bool found = false;
    if (!w.quoted && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      // from_chars takes no 0x prefix in base 16, so the two characters are skipped. A value
      // beyond 32 bits is an error, not cut down.
      auto [p, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), v, 16);
      found = ec == std::errc() && p == t.data() + t.size();
    } else if (!w.quoted && !t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
      // Plain digits are decimal even with a leading zero: "010" is ten.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      found = ec == std::errc() && p == t.data() + t.size();
    } else {
      for (const Named& n : kStyles) {
        if (!w.quoted && t == n.name) v = n.value, found = true;
      }
    }
    if (!found) return *why = "unknown style " + t, false;
    *out |= v;
  }
  return true;
}

}  // namespace

std::optional<DialogTemplate> parse_dialog(std::string_view text, std::string* error) {
  DialogTemplate t;
  bool header = false;
  int lineNo = 0;
  std::string why;
  // lineNo is captured by reference, so the message names the line being read when fail is called.
  // The caller may pass a null error.
  auto fail = [&](const std::string& reason) -> std::optional<DialogTemplate> {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + reason;
    return std::nullopt;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without a final newline the last line sets pos to the end, which stops the loop. The '\r' of
    // a CRLF ending stays in the line, and split drops it as a blank.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    std::vector<Word> w;
    if (!split(line, &w, &why)) return fail(why);
    if (w.empty()) continue;
    const std::string& what = w[0].text;
    if (what != "DIALOG" && !header && (what == "CAPTION" || what == "CONTROL"))
      return fail("the DIALOG line comes first");
    if (what == "DIALOG") {
      if (header) return fail("a second DIALOG line");
      // The size test must come first, as it guards the indexing after it. Words 1 to 4 are the
      // numbers, so the style starts at word 5.
      if (w.size() < 5 || !integer(w[1], &t.x) || !integer(w[2], &t.y) || !integer(w[3], &t.cx) ||
          !integer(w[4], &t.cy))
        return fail("DIALOG needs x, y, width and height, then its style");
      if (!style(w, 5, &t.style, &why)) return fail(why);
      header = true;
    } else if (what == "CAPTION") {
      // A later CAPTION replaces an earlier one.
      if (w.size() != 2 || !w[1].quoted) return fail("CAPTION needs one quoted text");
      t.caption = w[1].text;
    } else if (what == "CONTROL") {
      ControlTemplate c;
      // CONTROL Button 1 "OK" 10 20 50 14 is exactly eight words, indexes 0 to 7, so the style
      // starts at word 8.
      if (w.size() < 8 || w[1].quoted || !integer(w[2], &c.id) || !w[3].quoted || !integer(w[4], &c.x) ||
          !integer(w[5], &c.y) || !integer(w[6], &c.cx) || !integer(w[7], &c.cy))
        return fail("CONTROL needs a class, an id, a quoted text, x, y, width and height, then its style");
      c.className = w[1].text;
      c.text = w[3].text;
      if (!style(w, 8, &c.style, &why)) return fail(why);
      t.controls.push_back(std::move(c));
    } else {
      return fail("unknown statement " + what + " (DIALOG, CAPTION, CONTROL)");
    }
  }
  if (!header) return fail("no DIALOG line");
  return t;
}

}  // namespace qvo::user
