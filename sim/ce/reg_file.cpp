/*
 * Reads registry text in the .reg form into a list of operations, and writes keys and values back
 * in that form. ParseRegText decodes the bytes to UTF-16, splits them into lines and hands them to
 * a Parser, which remembers the last [key] line and applies it to the value lines that follow. A
 * problem inside the parser is thrown as Failure and Run turns it into a RegError, so a bad file
 * yields an error and no operations. When writing, a readable form is used only if it carries the
 * data exactly; otherwise the bytes are written in hex.
 */
#include "ce/reg_file.h"

#include <algorithm>
#include <cstdio>

#include "ce/textconv.h"

namespace sim::ce {
namespace {

struct RootEntry {
    RegRoot root;
    const char16_t* longName;
    const char16_t* shortName;
};
// Either spelling is accepted when reading, in upper or lower case; writing uses the long one.
constexpr RootEntry kRoots[] = {
    {RegRoot::ClassesRoot, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {RegRoot::CurrentUser, u"HKEY_CURRENT_USER", u"HKCU"},
    {RegRoot::LocalMachine, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {RegRoot::Users, u"HKEY_USERS", u"HKU"},
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

// Strips spaces and tabs only; the carriage return of a line end has already been removed by
// ParseRegText.
std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The result -1 marks a character that is no hex digit, so callers test the sign before they use
// the value.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && text::EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Thrown inside the parser only; ParseRegText turns it into a RegError.
struct Failure {
    std::string message;
};

// Reads a quoted string at s[pos] (which is '"'); returns the unescaped text and moves
// pos past the closing quote.
std::u16string ReadQuoted(std::u16string_view s, size_t& pos) {
    // For "a\"b"=- with pos 0, the result is a"b and pos ends at 6, on the equals sign.
    std::u16string out;
    ++pos;
    while (true) {
        if (pos >= s.size()) throw Failure{"missing closing quote"};
        char16_t c = s[pos++];
        if (c == u'"') return out;
        if (c == u'\\') {
            // A backslash at the very end has nothing to escape, so the string cannot have been
            // closed.
            if (pos >= s.size()) throw Failure{"missing closing quote"};
            char16_t e = s[pos++];
            if (e != u'\\' && e != u'"')
                throw Failure{"unknown escape \\" + text::ToUtf8(std::u16string(1, e)) +
                              " (only \\\\ and \\\" are allowed)"};
            out.push_back(e);
            continue;
        }
        out.push_back(c);
    }
}

// The rest of a line after a complete item: nothing, or a comment.
void ExpectEnd(std::u16string_view rest) {
    rest = Trim(rest);
    if (!rest.empty() && rest.front() != u';')
        throw Failure{"unexpected text after the value: \"" + text::ToUtf8(rest) + "\""};
}

std::vector<BYTE> Utf16Bytes(std::u16string_view s, bool terminate) {
    std::vector<BYTE> out;
    out.reserve((s.size() + 1) * 2);
    for (char16_t c : s) {
        // Low byte first, as registry strings are stored: "A" with its terminator becomes 41 00 00
        // 00.
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminate) out.insert(out.end(), {0, 0});
    return out;
}

// Good for one run, since Run moves the operations out. index_ is shared: HexBytes moves it over
// continuation lines, so Run carries on after them and an error names the line where it was found.
class Parser {
public:
    Parser(std::vector<std::u16string> lines, std::string source) : lines_(std::move(lines)), source_(std::move(source)) {}

    RegParseResult Run() {
        try {
            bool first = true;
            for (index_ = 0; index_ < lines_.size(); ++index_) {
                std::u16string_view line = Trim(lines_[index_]);
                if (line.empty() || line.front() == u';') continue;
                // A header counts only as the first line that is neither blank nor a comment, and
                // it may be absent. Further down, the same text is an error.
                if (first && (line == u"REGEDIT4" || line == u"Windows Registry Editor Version 5.00")) {
                    first = false;
                    continue;
                }
                first = false;
                if (line.front() == u'[')
                    KeyLine(line);
                else if (line.front() == u'"' || line.front() == u'@')
                    ValueLine(line);
                else
                    throw Failure{"expected a [key] or a \"name\"=value line"};
            }
        } catch (const Failure& f) {
            // index_ counts from 0, the reported line from 1.
            return RegError{source_, static_cast<int>(index_ + 1), f.message};
        }
        return std::move(ops_);
    }

private:
    void KeyLine(std::u16string_view line) {
        // The last ']' closes the key, so a key name may itself contain one.
        size_t close = line.rfind(u']');
        if (close == std::u16string_view::npos) throw Failure{"missing ']' after the key name"};
        ExpectEnd(line.substr(close + 1));
        std::u16string_view inner = line.substr(1, close - 1);
        // For [-HKLM\Soft\App] the hyphen is cut off and the parts are HKLM, Soft and App, which
        // gives a DeleteKey with the path {Soft, App} under LocalMachine.
        bool remove = !inner.empty() && inner.front() == u'-';
        if (remove) inner.remove_prefix(1);
        std::vector<std::u16string> parts;
        size_t start = 0;
        while (true) {
            size_t bs = inner.find(u'\\', start);
            // The last part has no backslash after it, and npos as the length takes all that
            // remains. A doubled or trailing backslash leaves an empty part, which is refused
            // below.
            parts.emplace_back(inner.substr(start, bs == std::u16string_view::npos ? bs : bs - start));
            if (bs == std::u16string_view::npos) break;
            start = bs + 1;
        }
        auto root = ParseRootName(parts.front());
        if (!root) throw Failure{"unknown root key \"" + text::ToUtf8(parts.front()) + "\""};
        parts.erase(parts.begin());
        // Without the hyphen a root alone is allowed: it gives a CreateKey with an empty path, and
        // the values after it belong to the root itself.
        if (remove && parts.empty()) throw Failure{"a root key cannot be deleted"};
        for (const auto& p : parts) {
            if (p.empty()) throw Failure{"empty key name in the path"};
            for (char16_t c : p)
                if (c < 0x20) throw Failure{"control character in a key name"};
            if (text::FirstUnpairedSurrogate(p)) throw Failure{"unpaired surrogate in a key name"};
        }
        RegOp op;
        op.kind = remove ? RegOp::DeleteKey : RegOp::CreateKey;
        op.root = *root;
        op.path = std::move(parts);
        // Copied before op is moved into ops_, because ValueLine takes the root and path from
        // here.
        current_ = op;
        inDeletedKey_ = remove;
        ops_.push_back(std::move(op));
    }

    void ValueLine(std::u16string_view line) {
        if (!current_) throw Failure{"value before any [key] line"};
        if (inDeletedKey_) throw Failure{"value inside a key that is being deleted"};
        size_t pos = 0;
        std::u16string name;
        if (line.front() == u'@') {
            // The default value has an empty name, so @ and "" lead to the same operation.
            pos = 1;
        } else {
            name = ReadQuoted(line, pos);
            for (char16_t c : name)
                if (c < 0x20) throw Failure{"control character in a value name"};
            if (text::FirstUnpairedSurrogate(name)) throw Failure{"unpaired surrogate in a value name"};
        }
        while (pos < line.size() && IsSpace(line[pos])) ++pos;
        if (pos >= line.size() || line[pos] != u'=') throw Failure{"expected '=' after the value name"};
        ++pos;
        while (pos < line.size() && IsSpace(line[pos])) ++pos;
        std::u16string_view rest = line.substr(pos);

        RegOp op;
        op.root = current_->root;
        // Each operation carries its own copy of the path, so it can be understood without the key
        // line before it.
        op.path = current_->path;
        op.name = std::move(name);
        op.kind = RegOp::SetValue;
        // A bare hyphen deletes the value, while "-" in quotes is ordinary text.
        if (!rest.empty() && rest.front() == u'-') {
            ExpectEnd(rest.substr(1));
            op.kind = RegOp::DeleteValue;
        } else if (!rest.empty() && rest.front() == u'"') {
            size_t p = 0;
            std::u16string value = ReadQuoted(rest, p);
            ExpectEnd(rest.substr(p));
            op.type = REG_SZ;
            // The terminator is part of the stored data: "AB" becomes six bytes.
            op.data = Utf16Bytes(value, true);
        } else if (StartsWithNoCase(rest, u"dword:")) {
            rest.remove_prefix(6);
            size_t n = 0;
            uint32_t v = 0;
            while (n < rest.size() && HexDigit(rest[n]) >= 0) {
                // Tested before a ninth digit is shifted in, so v cannot lose its top digits.
                if (n == 8) throw Failure{"dword value has more than 8 hex digits"};
                v = v << 4 | static_cast<uint32_t>(HexDigit(rest[n]));
                ++n;
            }
            if (n == 0) throw Failure{"dword value needs 1 to 8 hex digits"};
            ExpectEnd(rest.substr(n));
            op.type = REG_DWORD;
            // Stored low byte first: dword:1f gives 1f 00 00 00.
            op.data = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                       static_cast<BYTE>(v >> 24)};
        } else if (StartsWithNoCase(rest, u"hex")) {
            rest.remove_prefix(3);
            op.type = REG_BINARY;
            if (!rest.empty() && rest.front() == u'(') {
                size_t close = rest.find(u')');
                // The opening bracket is at index 0, so there are close - 1 digits: a close of 1
                // means none, and 10 means nine.
                if (close == std::u16string_view::npos || close == 1 || close > 9)
                    throw Failure{"hex(type) needs a type of 1 to 8 hex digits"};
                uint32_t t = 0;
                for (size_t i = 1; i < close; ++i) {
                    int d = HexDigit(rest[i]);
                    if (d < 0) throw Failure{"hex(type) needs a type of 1 to 8 hex digits"};
                    t = t << 4 | static_cast<uint32_t>(d);
                }
                op.type = t;
                rest.remove_prefix(close + 1);
            }
            if (rest.empty() || rest.front() != u':') throw Failure{"expected ':' after hex"};
            rest.remove_prefix(1);
            op.data = HexBytes(rest);
            // hex(4): is another way to write a REG_DWORD. It is the one type whose length is
            // checked here; others may hold any number of bytes, even none.
            if (op.type == REG_DWORD && op.data.size() != 4) throw Failure{"a REG_DWORD value needs exactly 4 bytes"};
        } else {
            throw Failure{"unknown value type (expected \"text\", dword:, hex: or hex(n):)"};
        }
        ops_.push_back(std::move(op));
    }

    // Comma-separated byte list, continued on the following lines while a line ends in
    // a backslash.
    std::vector<BYTE> HexBytes(std::u16string_view rest) {
        std::vector<BYTE> out;
        bool needByte = false;  // after a comma
        while (true) {
            rest = Trim(rest);
            // Decided before comments are looked for, so a line ending in a backslash cannot hold
            // a comment: its ';' fails as a bad byte.
            bool continued = !rest.empty() && rest.back() == u'\\';
            if (continued) rest = Trim(rest.substr(0, rest.size() - 1));
            size_t i = 0;
            while (i < rest.size()) {
                if (rest[i] == u';' && !continued) break;  // trailing comment
                int hi = HexDigit(rest[i]);
                // The -1 at the end of the line makes a lone digit fail like a bad one.
                int lo = i + 1 < rest.size() ? HexDigit(rest[i + 1]) : -1;
                if (hi < 0 || lo < 0) throw Failure{"bad byte in hex data (expected two hex digits)"};
                if (!out.empty() && !needByte) throw Failure{"missing ',' between bytes in hex data"};
                out.push_back(static_cast<BYTE>(hi << 4 | lo));
                needByte = false;
                i += 2;
                while (i < rest.size() && IsSpace(rest[i])) ++i;
                if (i < rest.size() && rest[i] == u',') {
                    needByte = true;
                    ++i;
                    while (i < rest.size() && IsSpace(rest[i])) ++i;
                }
            }
            if (i < rest.size()) ExpectEnd(rest.substr(i));
            if (!continued) break;
            if (index_ + 1 >= lines_.size()) throw Failure{"line continuation at the end of the file"};
            // The view points into lines_, which must therefore stay unchanged during Run. A blank
            // line here ends the value.
            rest = lines_[++index_];
        }
        return out;
    }

    std::vector<std::u16string> lines_;
    std::string source_;
    size_t index_ = 0;
    std::optional<RegOp> current_;
    bool inDeletedKey_ = false;
    std::vector<RegOp> ops_;
};

// The quoted form of a name or string. The text is converted as a whole, so that a
// surrogate pair (a character outside the BMP) becomes one UTF-8 character.
void AppendEscaped(std::string& out, std::u16string_view s) {
    std::u16string escaped;
    escaped.reserve(s.size() + 2);
    for (char16_t c : s) {
        // These are the two characters that ReadQuoted accepts after a backslash, so the text
        // reads back unchanged.
        if (c == u'\\' || c == u'"') escaped.push_back(u'\\');
        escaped.push_back(c);
    }
    out.push_back('"');
    out += text::ToUtf8(escaped);
    out.push_back('"');
}

// A REG_SZ that the quoted form carries exactly: whole UTF-16 units, one terminator at
// the end and none before, no control characters, no unpaired surrogates.
std::optional<std::u16string> QuotableString(const std::vector<BYTE>& data) {
    // Empty data has no terminator and an odd count is not whole units; in both cases the caller
    // falls back to hex.
    if (data.size() < 2 || data.size() % 2) return std::nullopt;
    std::u16string s;
    for (size_t i = 0; i + 1 < data.size(); i += 2) s.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    // 41 00 00 00 gives "A", but 41 00 ends in a letter instead of a zero and is refused.
    if (s.back() != 0) return std::nullopt;
    s.pop_back();
    // This also catches a zero before the end, so a string with two terminators is written in hex.
    for (char16_t c : s)
        if (c < 0x20) return std::nullopt;
    if (text::FirstUnpairedSurrogate(s)) return std::nullopt;
    return s;
}

}  // namespace

std::string RegError::ToString() const {
    if (line <= 0) return file + ": " + message;
    return file + ":" + std::to_string(line) + ": " + message;
}

const char16_t* RootName(RegRoot root) {
    for (const auto& r : kRoots)
        if (r.root == root) return r.longName;
    // Reached only for a value that is not in kRoots; ParseRootName does not accept this text.
    return u"?";
}

std::optional<RegRoot> ParseRootName(std::u16string_view name) {
    for (const auto& r : kRoots)
        if (text::EqualsNoCase(name, r.longName) || text::EqualsNoCase(name, r.shortName)) return r.root;
    return std::nullopt;
}

// The first bytes pick the encoding: FF FE means UTF-16 with the low byte first, and anything else
// is read as strict UTF-8. Both branches end in one UTF-16 string, so the split into lines is
// shared.
RegParseResult ParseRegText(std::string_view bytes, const std::string& sourceName) {
    std::u16string all;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // The mark itself is two bytes, so the whole input is odd exactly when the text is.
        if (bytes.size() % 2) return RegError{sourceName, 0, "UTF-16 text with an odd number of bytes"};
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            all.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                static_cast<unsigned char>(bytes[i + 1]) << 8));
        // The same rule as for UTF-8 text: a surrogate must be half of a pair.
        if (auto bad = text::FirstUnpairedSurrogate(all)) {
            const auto lineNo = 1 + std::count(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(*bad), u'\n');
            return RegError{sourceName, static_cast<int>(lineNo), "text is not valid UTF-16"};
        }
    } else {
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        // Decode line by line so that bad UTF-8 is reported with its line number.
        int lineNo = 1;
        size_t start = 0;
        while (start <= bytes.size()) {
            // The bytes can be cut at '\n' before decoding, because UTF-8 never uses that byte
            // inside a longer character.
            size_t nl = bytes.find('\n', start);
            std::string_view line = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            auto wide = text::FromUtf8Strict(line);
            if (!wide) return RegError{sourceName, lineNo, "text is not valid UTF-8"};
            all += *wide;
            if (nl == std::string_view::npos) break;
            all.push_back(u'\n');
            start = nl + 1;
            ++lineNo;
        }
    }
    std::vector<std::u16string> lines;
    size_t start = 0;
    while (true) {
        size_t nl = all.find(u'\n', start);
        std::u16string line = all.substr(start, nl == std::u16string::npos ? std::u16string::npos : nl - start);
        // Makes CRLF and LF files give the same lines.
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines.push_back(std::move(line));
        // Text that ends in a newline gives one more, empty line, which Run skips.
        if (nl == std::u16string::npos) break;
        start = nl + 1;
    }
    return Parser(std::move(lines), sourceName).Run();
}

std::string FormatRegKey(RegRoot root, const std::vector<std::u16string>& path) {
    std::u16string s = u"[";
    s += RootName(root);
    // Parts are written as they are, since a backslash in a key line separates names and escapes
    // nothing. An empty path gives the root alone, as in [HKEY_USERS].
    for (const auto& p : path) s += u"\\" + p;
    s += u"]";
    return text::ToUtf8(s);
}

// Writes one value without a final newline, trying the readable forms first. A REG_SZ of 41 00 has
// no terminator, so QuotableString refuses it and it comes out as hex(1):41,00, which keeps both
// type and bytes.
std::string FormatRegValue(std::u16string_view name, DWORD type, const std::vector<BYTE>& data) {
    std::string out;
    if (name.empty())
        out = "@";
    else
        AppendEscaped(out, name);
    out.push_back('=');
    if (type == REG_SZ) {
        if (auto s = QuotableString(data)) {
            AppendEscaped(out, *s);
            return out;
        }
    }
    if (type == REG_DWORD && data.size() == 4) {
        char buf[16];
        // The bytes 1f 00 00 80 become dword:8000001f. data[3] is made unsigned before the shift,
        // since 80 or more shifted by 24 does not fit an int.
        std::snprintf(buf, sizeof buf, "dword:%08x",
                      static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24));
        return out + buf;
    }
    if (type == REG_BINARY) {
        // The form without a number is the one ValueLine reads back as REG_BINARY.
        out += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(type));
        out += buf;
    }
    size_t lineStart = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
        if (i + 1 < data.size()) {
            out.push_back(',');
            // Breaks only after a comma with another byte to come, as HexBytes expects. After
            // @=hex: (6 characters), at 3 per byte, the first line breaks after 24 bytes, at 78;
            // later lines count their indent of 2 and break after 25 bytes, at 77.
            if (out.size() - lineStart > 76) {
                out += "\\\n  ";
                lineStart = out.size() - 2;
            }
        }
    }
    return out;
}

}  // namespace sim::ce
