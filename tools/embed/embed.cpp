// qvo_embed: the resource compiler. Reads a resource script and the files it names
// and writes a C++ source that holds them as a qvo::res::Entry table, registered
// with the layer by a static Registrar before WinMain runs.
//
//   qvo_embed [-D VAR=folder]... [--depfile file] <script> <output.cpp>
//
// The script, one statement a line; a word beginning with '#' starts a comment:
//   NAME   <name> <id>          the name table: <name> resolves to the integer <id>
//   <TYPE> <id or name> <file>  a resource; TYPE is BITMAP, ICON, DIALOG or RCDATA
// A file is relative to the script's folder; ${VAR} is replaced by a -D folder.
// BITMAP and ICON files are .bmp files: the file header goes, the packed DIB stays.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One resource that parse() has fully resolved: the path is expanded, the id is known and the
// bytes are already in the form to embed. generate() only prints it and needs no further checks.
struct Resource {
  uint16_t type;
  uint16_t id;
  std::string name;  // empty for an id-only resource
  std::string path;
  std::vector<uint8_t> data;
};

// The one exception type of the tool. Helpers throw it through fail() at any depth, and main()
// turns it into a message and exit code 1.
struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw Failure{where + ": " + what};
}

// The numbers are the Win32 RT_ values for these types. The lookup is case-sensitive, so "bitmap"
// gives nullopt and parse() rejects the line.
std::optional<uint16_t> type_code(const std::string& word) {
  static const std::map<std::string, uint16_t> types = {
      {"BITMAP", 2}, {"ICON", 3}, {"DIALOG", 5}, {"RCDATA", 10}};
  auto it = types.find(word);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

// Doubles as the test that tells an id from a name, so a bad id is nullopt rather than an error
// here. The five-digit limit keeps strtoul far from overflow: "65535" passes, "65536" fails the
// range check and "123456" is refused by its length. Zero is refused too.
std::optional<uint16_t> number(const std::string& word) {
  if (word.empty() || word.size() > 5 || word.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long v = std::strtoul(word.c_str(), nullptr, 10);
  if (v == 0 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

std::vector<uint8_t> read_file(const std::string& path, const std::string& where) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(where, "cannot read " + path + ": " + std::strerror(errno));
  // Stream-buffer iterators copy the raw bytes, whereas formatted reads would skip whitespace.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Little-endian whatever the host's byte order: 36 04 00 00 gives 0x0436, or 1078. There is no
// bounds check, so the caller must know that at + 3 lies inside the data.
uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// A .bmp file's packed DIB: everything after the 14-byte file header.
std::vector<uint8_t> packed_dib(const std::vector<uint8_t>& file, const std::string& where) {
  // At least 54 bytes, the file header and the smallest info header, which also keeps both le32()
  // reads and the subtraction below within bounds.
  if (file.size() < 14 + 40 || file[0] != 'B' || file[1] != 'M') fail(where, "not a BMP file");
  if (le32(file, 2) != file.size()) fail(where, "the BMP file's size field does not match the file");
  uint32_t headerSize = le32(file, 14);
  if (headerSize < 40 || headerSize > file.size() - 14)
    fail(where, "the BMP file's header is not a BITMAPINFOHEADER");
  return std::vector<uint8_t>(file.begin() + 14, file.end());
}

// Replaced text goes straight to the output and is not scanned again, so a folder that itself
// contains ${ is taken literally. With PICS=/out/p, "${PICS}/sky.bmp" becomes "/out/p/sky.bmp". A
// $ without a brace is copied as it is.
std::string expand(const std::string& word, const std::map<std::string, std::string>& vars,
                   const std::string& where) {
  std::string out;
  for (size_t i = 0; i < word.size();) {
    if (word.compare(i, 2, "${") == 0) {
      size_t end = word.find('}', i);
      if (end == std::string::npos) fail(where, "unclosed ${ in " + word);
      std::string var = word.substr(i + 2, end - i - 2);
      auto it = vars.find(var);
      if (it == vars.end()) fail(where, "${" + var + "} is not defined");
      out += it->second;
      i = end + 1;
    } else {
      out += word[i++];
    }
  }
  return out;
}

// Works in two passes: the first checks every line and fills the name table, the second resolves
// names and loads files. That lets a resource use a name whose NAME line comes later in the
// script.
std::vector<Resource> parse(const std::string& script, const std::map<std::string, std::string>& vars) {
  std::string folder = ".";
  if (size_t slash = script.rfind('/'); slash != std::string::npos) folder = script.substr(0, slash);

  std::ifstream in(script);
  if (!in) fail(script, std::string("cannot read the script: ") + std::strerror(errno));

  struct Pending {
    std::string where, type, key, file;
  };
  std::vector<Pending> lines;
  std::map<std::string, uint16_t> names;  // the name table; upper-cased keys, as lookups ignore case
  std::string line;
  // The counter advances in the loop header, so blank and comment lines skipped by continue still
  // count and messages give the right line.
  for (int n = 1; std::getline(in, line); ++n) {
    std::string where = script + ":" + std::to_string(n);
    std::istringstream words(line);
    std::vector<std::string> w;
    // Only a # at the start of a word ends the statement; one inside a word, as in a#b.bmp, stays
    // part of it.
    for (std::string word; words >> word && word[0] != '#';) w.push_back(word);
    if (w.empty()) continue;
    if (w.size() != 3) fail(where, "expected three words: NAME <name> <id>, or <TYPE> <id or name> <file>");
    if (w[0] == "NAME") {
      auto id = number(w[2]);
      if (!id) fail(where, "the id " + w[2] + " is not a number from 1 to 65535");
      // A numeric name could never be looked up, since the second pass tries number() on the key
      // first.
      if (number(w[1])) fail(where, "a name cannot be a number: " + w[1]);
      if (w[1].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
          std::string::npos)
        fail(where, "a name is made of letters, digits and _: " + w[1]);
      std::string key;
      for (char c : w[1]) key += char(std::toupper(static_cast<unsigned char>(c)));
      if (!names.emplace(key, *id).second) fail(where, "the name " + w[1] + " is already in the table");
      continue;
    }
    if (!type_code(w[0])) fail(where, "unknown resource type " + w[0] + " (BITMAP, ICON, DIALOG, RCDATA)");
    lines.push_back({where, w[0], w[1], w[2]});
  }

  std::vector<Resource> out;
  std::set<std::pair<uint16_t, uint16_t>> seen;
  for (const Pending& p : lines) {
    // The type was checked before the line was queued, so the optional holds a value here.
    Resource r{*type_code(p.type), 0, {}, {}, {}};
    if (auto id = number(p.key)) {
      r.id = *id;
    } else {
      std::string key;
      for (char c : p.key) key += char(std::toupper(static_cast<unsigned char>(c)));
      auto it = names.find(key);
      if (it == names.end())
        fail(p.where, "the name " + p.key + " is not in the name table (add NAME " + p.key + " <id>)");
      r.id = it->second;
      // Keeps the script's spelling, while the lookup used the upper-cased key. Having matched a
      // table key, it holds only letters, digits and _, so generate() can quote it without
      // escaping.
      r.name = p.key;
    }
    // Uniqueness is per type and id: BITMAP 5 and ICON 5 can coexist, but BITMAP 5 and BITMAP LOGO
    // clash when LOGO stands for 5.
    if (!seen.emplace(r.type, r.id).second)
      fail(p.where, p.type + " " + std::to_string(r.id) + " is defined twice");
    r.path = expand(p.file, vars, p.where);
    // Tested after expansion, so a variable holding an absolute folder is not put under the
    // script's folder.
    if (r.path[0] != '/') r.path = folder + "/" + r.path;
    std::vector<uint8_t> bytes = read_file(r.path, p.where);
    r.data = (r.type == 2 || r.type == 3) ? packed_dib(bytes, p.where + ": " + r.path) : std::move(bytes);
    out.push_back(std::move(r));
  }
  return out;
}

// The bytes as one string literal; octal escapes are always three digits, so the
// character after one can never extend it.
void write_literal(std::ostream& out, const std::vector<uint8_t>& data) {
  out << "    \"";
  size_t col = 0;
  for (uint8_t b : data) {
    if (col >= 100) {
      out << "\"\n    \"";
      col = 0;
    }
    // The question mark is escaped as well, so that no two in a row can begin a trigraph.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '?') {
      out << char(b);
      ++col;
    } else {
      static const char digits[] = "01234567";
      // Three octal digits, high to low: 0x9C gives 2, 3 and 4, written \234.
      out << '\\' << digits[b >> 6] << digits[(b >> 3) & 7] << digits[b & 7];
      col += 4;
    }
  }
  out << "\"";
}

std::string generate(const std::string& script, const std::vector<Resource>& res) {
  std::ostringstream out;
  out << "// Made by qvo_embed from " << script << "; edit the script, not this file.\n"
      << "#include \"platform/resources.h\"\n\nnamespace {\n\n";
  for (size_t i = 0; i < res.size(); ++i) {
    // The extra element holds the literal's terminating zero, which C++ requires room for. The
    // table below records the size without it.
    out << "// " << res[i].path << "\nalignas(8) const uint8_t data" << i << "[" << res[i].data.size() + 1
        << "] =\n";
    write_literal(out, res[i].data);
    out << ";\n\n";
  }
  out << "const qvo::res::Entry entries[] = {\n";
  for (size_t i = 0; i < res.size(); ++i) {
    const Resource& r = res[i];
    out << "    {" << r.type << ", " << r.id << ", ";
    if (r.name.empty())
      out << "nullptr";
    else
      out << '"' << r.name << '"';
    out << ", data" << i << ", " << r.data.size() << "},\n";
  }
  // C++ has no zero-length arrays, so an empty script still gets one row, while the registrar is
  // told the count is 0.
  if (res.empty()) out << "    {0, 0, nullptr, nullptr, 0},\n";
  out << "};\n\nconst qvo::res::Registrar registrar(entries, " << res.size() << ");\n\n}  // namespace\n";
  return out.str();
}

// Writes beside the target and then renames over it, so a failed write leaves the previous output
// in place. The inner block closes the stream before the rename.
void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out.flush()) fail(path, "cannot write");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    fail(path, std::string("cannot write: ") + std::strerror(errno));
}

std::string depfile_path(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> vars;
  std::string depfile;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-D" && i + 1 < argc) {
      std::string def = argv[++i];
      size_t eq = def.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "qvo_embed: -D wants VAR=folder, not %s\n", def.c_str());
        return 2;
      }
      // Splits at the first =, so the folder may contain more of them. A repeated variable takes
      // its last value.
      vars[def.substr(0, eq)] = def.substr(eq + 1);
    } else if (a == "--depfile" && i + 1 < argc) {
      depfile = argv[++i];
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: qvo_embed [-D VAR=folder]... [--depfile file] <script> <output.cpp>\n");
    return 2;
  }
  try {
    std::vector<Resource> res = parse(args[0], vars);
    write_file(args[1], generate(args[0], res));
    // Written last, once the output exists. It lists the script and every resource file as
    // prerequisites, so a changed picture triggers a rebuild even when the script is untouched.
    if (!depfile.empty()) {
      std::string deps = depfile_path(args[1]) + ": " + depfile_path(args[0]);
      for (const Resource& r : res) deps += " \\\n  " + depfile_path(r.path);
      write_file(depfile, deps + "\n");
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "qvo_embed: %s\n", f.message.c_str());
    return 1;
  }
  return 0;
}
