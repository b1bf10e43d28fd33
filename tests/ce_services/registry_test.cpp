// Registry: keys and values through the platform functions, registry files (round trip,
// hand-written syntax, malformed files refused whole), flush to the backing file,
// OpenDeviceKey, change notifications.
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <ostream>
#include <sstream>
#include <vector>

#include "support/case_name.h"
#include "services_fixture.h"

namespace sim::ce::test {
namespace {

// The path carries no root name. The platform calls below pass it relative to HKEY_LOCAL_MACHINE,
// and the tests expect reg() to resolve such a path under the same root.
const std::u16string kBattery = u"Drivers\\BuiltIn\\Battery";

// Lays the text out as the registry stores it: UTF-16 units, low byte first, so u"abc" becomes 61
// 00 62 00 63 00. No terminator is added; a caller that wants one appends u'\0' to the string,
// which lets the tests build values with and without it.
std::vector<BYTE> Bytes(std::u16string_view s) {
    std::vector<BYTE> out;
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    return out;
}

// Binary mode keeps line endings as they are on disk, so the result can be compared byte for byte
// with SaveRegText(). A file that cannot be opened yields an empty string, which then fails the
// caller's comparison.
std::string ReadHostFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

class SvcRegistry : public SvcTest {
protected:
    // Missing keys along the path are created too. A failure is recorded by EXPECT_EQ and does not
    // stop the test, so the handle returned may then be null. The caller owns the handle and
    // closes it.
    HKEY Create(const std::u16string& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
};

// Every value type survives save and load unchanged, including the forms the quoted
// syntax cannot carry (a REG_SZ without terminator, embedded line breaks), long hex data
// over continuation lines, escapes and non-ASCII names.
TEST_F(SvcRegistry, SaveAndLoadRoundTripEveryType) {
    // 300 bytes are far more than one line of hex text holds, which forces the continuation lines
    // checked further down.
    std::vector<BYTE> big(300);
    // The cast wraps modulo 256: i = 37 gives 259, stored as 3. As 7 is odd, the first 256 bytes
    // take each byte value once, so a wrongly formatted hex digit pair shows up.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
    // Data is given as raw bytes, terminators included, because the stored bytes and type are what
    // must survive. The REG_MULTI_SZ text needs its explicit length 9 (3 + 1 + 3 + 1 + 1), since a
    // plain literal would end at the first null. The entry with the empty name is the key's
    // unnamed value.
    const std::vector<std::pair<std::u16string, RegValue>> values = {
        {u"Dword", {REG_DWORD, {0x1e, 0, 0, 0x80}}},
        {u"Text", {REG_SZ, Bytes(std::u16string(u"C:\\path \"quoted\" \u00b0C") + u'\0')}},
        {u"Empty", {REG_SZ, Bytes(std::u16string(1, u'\0'))}},
        {u"NoTerminator", {REG_SZ, Bytes(u"abc")}},
        {u"LineBreak", {REG_SZ, Bytes(std::u16string(u"a\r\nb") + u'\0')}},
        {u"Multi", {REG_MULTI_SZ, Bytes(std::u16string(u"one\0two\0\0", 9))}},
        {u"Expand", {REG_EXPAND_SZ, Bytes(std::u16string(u"%WINDIR%\\x") + u'\0')}},
        {u"Binary", {REG_BINARY, big}},
        {u"EmptyBinary", {REG_BINARY, {}}},
        {u"None", {REG_NONE, {1, 2}}},
        {u"Odd type", {0x12345, {9}}},
        {u"", {REG_SZ, Bytes(std::u16string(u"default") + u'\0')}},
        {u"Quote\"and\\slash \u00e9", {REG_DWORD, {1, 2, 3, 4}}},
        {u"Outside the BMP \U0001F50B", {REG_SZ, Bytes(std::u16string(u"full \U0001F50B\U0001F600") + u'\0')}},
    };
    HKEY key = Create(kBattery);
    for (const auto& [name, v] : values)
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())),
                  ERROR_SUCCESS)
            << U8(name);
    RegCloseKey(key);
    // A key without values has no value lines to carry it, so it survives only if the save writes
    // its key line as well.
    reg().CreateKeyPath(u"HKEY_CURRENT_USER\\Empty\\Key");

    ScratchDir dir;
    auto file = dir.path() / "saved.reg";
    ASSERT_FALSE(reg().SaveRegFile(file));
    const std::string saved = ReadHostFile(file);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(saved.rfind("REGEDIT4\n", 0), 0u);
    // The bytes 1e 00 00 80 are a little-endian DWORD, and the text form writes the number with
    // its high digits first: 8000001e.
    EXPECT_NE(saved.find("\"Dword\"=dword:8000001e"), std::string::npos);
    EXPECT_NE(saved.find("\"Text\"=\"C:\\\\path \\\"quoted\\\" \u00b0C\""), std::string::npos);
    EXPECT_NE(saved.find(",\\\n  "), std::string::npos) << "long hex data continues on the next line";
    EXPECT_NE(saved.find("\"Outside the BMP \U0001F50B\"=\"full \U0001F50B\U0001F600\""), std::string::npos)
        << "a character outside the BMP is saved as one UTF-8 character";

    // Both keys go before the load. Left in place, they would satisfy the comparisons below even
    // if the load restored nothing.
    ASSERT_TRUE(reg().RemoveKey(u"Drivers"));
    ASSERT_TRUE(reg().RemoveKey(u"HKCU\\Empty"));
    auto err = reg().LoadRegFile(file);
    ASSERT_FALSE(err) << err->ToString();
    for (const auto& [name, v] : values) EXPECT_EQ(reg().Get(kBattery, name), v) << U8(name);
    // The loop above would not notice an additional value; the count does.
    EXPECT_EQ(reg().ValueNames(kBattery).size(), values.size());
    EXPECT_TRUE(reg().KeyExists(u"HKEY_CURRENT_USER\\Empty\\Key"));
    // Saving the loaded registry must give the same text again, which also covers the order of
    // keys and values and anything the single comparisons above do not look at.
    EXPECT_EQ(reg().SaveRegText(), saved);
}

TEST_F(SvcRegistry, LoadsHandWrittenPlatformSyntax) {
    // Collects the liberties a hand-written file may take: CRLF line ends, indentation, blanks
    // around '=', comments after a key or a value, short dword numbers, blanks between hex bytes,
    // an abbreviated root, and the two delete forms.
    const char* text =
        "REGEDIT4\r\n"
        "; battery driver\r\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]   ; trailing comment\r\n"
        "   \"Dll\" = \"battdrvr.dll\"\r\n"
        "\"PollInterval\"=dword:1F4 ; ms\r\n"
        "\"Blob\"=hex:01, 02,\\\r\n"
        "    03,04\r\n"
        "\"Names\"=hex(7):41,00,00,00,42,00,00,00,00,00\r\n"
        "@=\"dflt\"\r\n"
        "\r\n"
        "[HKLM\\ControlPanel\\Power]\r\n"
        "\"BCDEnable\"=dword:00000007\r\n"
        "\"Old\"=\"x\"\r\n"
        "\"Old\"=-\r\n"
        "[HKEY_LOCAL_MACHINE\\Obsolete\\Sub]\r\n"
        "[-HKEY_LOCAL_MACHINE\\Obsolete]\r\n";
    // The second argument is only a label for the text, used as the file name in an error; nothing
    // is opened under it.
    auto err = reg().LoadRegText(text, "platform.reg");
    ASSERT_FALSE(err) << err->ToString();
    EXPECT_EQ(reg().GetString(kBattery, u"dll"), u"battdrvr.dll");
    // The number is hexadecimal with fewer than 8 digits: 1F4 is 500. The lookup also spells the
    // name in another case than the file does.
    EXPECT_EQ(reg().GetDword(kBattery, u"POLLINTERVAL"), 500u);
    // The backslash joins the two lines, so 01, 02 and 03,04 form one value of four bytes; the
    // blank after the comma is skipped.
    EXPECT_EQ(reg().GetBinary(kBattery, u"Blob"), (std::vector<BYTE>{1, 2, 3, 4}));
    // hex(7) is REG_MULTI_SZ. The ten bytes are the units 'A', 0, 'B', 0, 0: two strings, each
    // with its terminator, and the null that closes the list.
    EXPECT_EQ(reg().GetMultiString(kBattery, u"Names"), (std::vector<std::u16string>{u"A", u"B"}));
    // '@' in the file stands for the unnamed value, which is addressed here by an empty name.
    EXPECT_EQ(reg().GetString(kBattery, u""), u"dflt");
    EXPECT_EQ(reg().GetDword(u"ControlPanel\\Power", u"BCDEnable"), 7u);
    // Lines take effect in order: "Old" is set and then removed by the "=-" line that follows it.
    EXPECT_FALSE(reg().Get(u"ControlPanel\\Power", u"Old"));
    // The "[-key]" form removes the key together with Sub, which the line before had just created
    // under it.
    EXPECT_FALSE(reg().KeyExists(u"Obsolete"));
}

struct MalformedCase {
    const char* name;
    // Goes into the text as one whole line, without its line break; the test adds that.
    const char* line;
    const char* message;  // part of the error text
};
// GoogleTest finds this overload through the argument's namespace and uses it to show the case
// name in place of the struct's raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedRegFile : public SvcRegistry, public ::testing::WithParamInterface<MalformedCase> {};

// The bad line sits on line 5, after lines that are fine: the error names file and
// line, and none of the good lines before it is kept.
TEST_P(MalformedRegFile, IsRefusedWithItsLineAndNothingIsKept) {
    const MalformedCase& c = GetParam();
    // Gives the registry some content before the load, so the final comparison shows that a
    // refused file leaves existing values alone and not merely that an empty registry stays empty.
    reg().SetDword(u"Existing", u"Value", 1);
    const std::string before = reg().SaveRegText();
    std::string text = std::string("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Staged]\n\"Good\"=dword:1\n; comment\n") + c.line +
                       "\n\"After\"=dword:2\n";
    auto err = reg().LoadRegText(text, "bad.reg");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->file, "bad.reg");
    EXPECT_EQ(err->line, 5);
    EXPECT_NE(err->message.find(c.message), std::string::npos) << err->message;
    EXPECT_EQ(err->ToString().rfind("bad.reg:5: ", 0), 0u);
    EXPECT_FALSE(reg().KeyExists(u"Staged"));
    EXPECT_EQ(reg().SaveRegText(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Svc, MalformedRegFile,
    ::testing::Values(MalformedCase{"dword_too_long", "\"Name\"=dword:123456789", "more than 8 hex digits"},
                      MalformedCase{"dword_empty", "\"Name\"=dword:", "1 to 8 hex digits"},
                      MalformedCase{"dword_two_words", "\"Name\"=dword:12 34", "unexpected text"},
                      MalformedCase{"string_unterminated", "\"Name\"=\"unterminated", "missing closing quote"},
                      MalformedCase{"string_bad_escape", "\"Name\"=\"bad \\n escape\"", "unknown escape"},
                      MalformedCase{"no_equals", "\"Name\"dword:1", "expected '='"},
                      MalformedCase{"hex_one_digit", "\"Name\"=hex:01,2,03", "two hex digits"},
                      MalformedCase{"hex_no_comma", "\"Name\"=hex:01 02", "missing ','"},
                      MalformedCase{"hex_bad_type", "\"Name\"=hex(zz):01", "hex(type)"},
                      MalformedCase{"hex_wrong_size", "\"Name\"=hex(4):01,02", "exactly 4 bytes"},
                      MalformedCase{"unknown_type", "\"Name\"=qword:1", "unknown value type"},
                      MalformedCase{"key_unclosed", "[HKEY_LOCAL_MACHINE\\Bad", "missing ']'"},
                      MalformedCase{"key_unknown_root", "[HKEY_NOWHERE\\Bad]", "unknown root"},
                      MalformedCase{"key_empty_name", "[HKEY_LOCAL_MACHINE\\a\\\\b]", "empty key name"},
                      MalformedCase{"root_deleted", "[-HKEY_LOCAL_MACHINE]", "root key cannot be deleted"},
                      MalformedCase{"plain_words", "just words", "expected a [key]"},
                      MalformedCase{"header_twice", "REGEDIT4", "expected a [key]"},
                      MalformedCase{"not_utf8", "\"Bad\xff\"=dword:1", "not valid UTF-8"}),
    CaseName());

// UTF-16LE text (with its byte-order mark) is held to the same rule as UTF-8 text: a
// surrogate pair is one character, an unpaired surrogate refuses the file at its line.
TEST_F(SvcRegistry, Utf16FileNeedsPairedSurrogates) {
    // Puts the byte-order mark FF FE first and then each unit low byte first, which is UTF-16LE.
    // Units are copied without a check, so an unpaired surrogate reaches the loader as it is.
    auto utf16 = [](std::u16string_view text) {
        std::string bytes = "\xFF\xFE";
        for (char16_t c : text) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        return bytes;
    };
    auto err = reg().LoadRegText(utf16(u"REGEDIT4\r\n[HKLM\\K]\r\n\"Pair\"=\"\U0001F50B\"\r\n"), "pair.reg");
    ASSERT_FALSE(err) << err->ToString();
    // U+1F50B is the pair D83D DD0B in UTF-16; both units must come back together as the one
    // character.
    EXPECT_EQ(reg().GetString(u"K", u"Pair"), u"\U0001F50B");

    // The two halves of the pair used above, each tried alone: a high surrogate without its low
    // one, and a low surrogate without a high one before it. The letters 'a' and 'b' around it
    // make sure no neighbour completes the pair.
    for (char16_t lone : {u'\xD83D', u'\xDD0B'}) {
        std::u16string text = u"REGEDIT4\r\n[HKLM\\L]\r\n\"Lone\"=\"a";
        text += lone;
        text += u"b\"\r\n";
        err = reg().LoadRegText(utf16(text), "lone.reg");
        ASSERT_TRUE(err);
        // The value is on the third line, after the header and the key line.
        EXPECT_EQ(err->line, 3);
        EXPECT_NE(err->message.find("not valid UTF-16"), std::string::npos) << err->message;
        EXPECT_FALSE(reg().KeyExists(u"L"));
    }
}

TEST_F(SvcRegistry, MalformedFileEdgesAreRefused) {
    // The text has no REGEDIT4 line either, but the complaint is about the missing key: the header
    // is optional, as other loads in these tests show.
    auto err = reg().LoadRegText("\"Name\"=dword:1\n", "x.reg");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->line, 1);
    EXPECT_NE(err->message.find("before any [key]"), std::string::npos);

    err = reg().LoadRegText("[HKLM\\K]\n\"Name\"=hex:01,\\", "x.reg");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->line, 2);
    EXPECT_NE(err->message.find("continuation at the end"), std::string::npos);
    EXPECT_FALSE(reg().KeyExists(u"K"));

    err = reg().LoadRegFile("/nonexistent/file.reg");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->line, 0);
}

// The three pass flags choose which output pointers are given and which are null. bufferSize is
// what *lpcbData holds before the call, expectSize what it must hold after it.
struct QueryCase {
    const char* name;
    bool passType;
    bool passData;
    bool passSize;
    DWORD bufferSize;
    LONG expect;
    DWORD expectSize;  // *lpcbData afterwards (when passed)
    bool expectCopied;
};
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class QueryValueRules : public SvcRegistry, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryValueRules, ProbeCopyAndShortBuffer) {
    const QueryCase& c = GetParam();
    // Seven characters and the terminator are 8 units of 2 bytes, the 16 that the case table uses.
    reg().SetString(kBattery, u"Name", u"BATTERY");  // 16 bytes with the terminator
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBattery.c_str(), 0, 0, &key), ERROR_SUCCESS);
    // Starts with a value other than REG_SZ, so the check below proves that the call wrote the
    // type.
    DWORD type = 0xDEAD;
    BYTE data[64];
    // The 0xCC pattern makes an untouched buffer recognisable; the checks at the end depend on it.
    std::fill(std::begin(data), std::end(data), 0xCC);
    DWORD size = c.bufferSize;
    LONG rc = RegQueryValueExW(key, u"name", nullptr, c.passType ? &type : nullptr, c.passData ? data : nullptr,
                               c.passSize ? &size : nullptr);
    EXPECT_EQ(rc, c.expect);
    // The type is reported for a short buffer too, not just on success. After a refused call
    // nothing is expected of it.
    if (c.passType && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) {
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    }
    if (c.passSize) {
        EXPECT_EQ(size, c.expectSize);
    }
    // Compares all 16 bytes, terminator included, and ties the result to the flag: the text must
    // be there when a copy is expected and must be absent otherwise.
    EXPECT_EQ(std::memcmp(data, u"BATTERY", 16) == 0, c.expectCopied);
    if (!c.expectCopied) {
        EXPECT_EQ(data[0], 0xCC) << "nothing is written on failure or probe";
    }
    RegCloseKey(key);
}

// The size reported is the size needed, whether or not the data was copied. With 15 bytes, one too
// few, the call returns ERROR_MORE_DATA, sets the size to 16 and copies nothing, not even the part
// that would fit. A data pointer without a size is refused because the room behind it is unknown,
// while leaving out both is a valid probe.
INSTANTIATE_TEST_SUITE_P(
    Svc, QueryValueRules,
    ::testing::Values(QueryCase{.name = "type probe", .passType = true, .passData = false, .passSize = false, .bufferSize = 0, .expect = ERROR_SUCCESS, .expectSize = 0, .expectCopied = false},
                      QueryCase{.name = "size probe", .passType = true, .passData = false, .passSize = true,
                                .bufferSize = 0, .expect = ERROR_SUCCESS, .expectSize = 16, .expectCopied = false},
                      QueryCase{.name = "exact buffer", .passType = true, .passData = true, .passSize = true,
                                .bufferSize = 16, .expect = ERROR_SUCCESS, .expectSize = 16, .expectCopied = true},
                      QueryCase{.name = "large buffer", .passType = false, .passData = true, .passSize = true,
                                .bufferSize = 64, .expect = ERROR_SUCCESS, .expectSize = 16, .expectCopied = true},
                      QueryCase{.name = "short buffer", .passType = true, .passData = true, .passSize = true,
                                .bufferSize = 15, .expect = ERROR_MORE_DATA, .expectSize = 16, .expectCopied = false},
                      QueryCase{.name = "data without size", .passType = true, .passData = true, .passSize = false,
                                .bufferSize = 0, .expect = ERROR_INVALID_PARAMETER, .expectSize = 0,
                                .expectCopied = false}),
    CaseName());

TEST_F(SvcRegistry, QueryErrorsAndCaseInsensitiveNames) {
    // The last part is spelled in capitals here and in lower case in the lookup below, so key
    // names are compared without regard to case, as value names are.
    HKEY key = Create(u"Drivers\\BuiltIn\\BATTERY");
    DWORD v = 42, type = 0, size = 4;
    ASSERT_EQ(RegSetValueExW(key, u"PollInterval", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg().GetDword(u"drivers\\builtin\\battery", u"POLLINTERVAL"), 42u);
    // The reserved argument must be null; a pointer to a harmless zero is refused as well.
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"PollInterval", &reserved, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_INVALID_PARAMETER);
    // A REG_DWORD of another size is refused.
    EXPECT_EQ(RegSetValueExW(key, u"Short", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 2), ERROR_INVALID_PARAMETER);
    // A line break is a control character, which a name in a registry file could not carry.
    EXPECT_EQ(RegSetValueExW(key, u"Bad\nName", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_INVALID_PARAMETER);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "a second close fails";
    EXPECT_EQ(RegQueryValueExW(key, u"PollInterval", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_INVALID_HANDLE);
    // HKEY_LOCAL_MACHINE is a predefined key, not an opened handle. Closing it succeeds without
    // closing anything, which is why the second call succeeds too.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

    // Keys and other handles are told apart: closing an event as a key fails and leaves
    // the event open.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
    // Succeeds only if the refused RegCloseKey left the event handle open.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(event), u"x", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

// Names, data, sizes and result words a caller passes are reached only through
// guarded copies: one that cannot be reached fails the call with
// ERROR_INVALID_PARAMETER and changes nothing; a size larger than the data behind it
// fails at the data's end.
TEST_F(SvcRegistry, UnreachableCallerMemoryFailsTheCall) {
    HKEY key = Create(kBattery);
    DWORD v = 42, type = 0, size = 4;
    ASSERT_EQ(RegSetValueExW(key, u"PollInterval", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    // Taken after PollInterval is set, so it is the state that the failing calls below must leave
    // exactly as it is.
    const std::string before = reg().SaveRegText();
    // Two pages, the second unreachable: `edge` is the last 4 readable bytes.
    auto* pages = static_cast<BYTE*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // mprotect works on whole pages from a page-aligned address; the offset 4096 is the start of
    // the second page.
    ASSERT_EQ(mprotect(pages + 4096, 4096, PROT_NONE), 0);
    BYTE* edge = pages + 4096 - 4;
    // The first unreachable byte. The same address serves below as a name, a result handle, a size
    // and a data buffer.
    auto* bad = reinterpret_cast<DWORD*>(pages + 4096);
    auto* badName = reinterpret_cast<LPCWSTR>(bad);
    auto* badKey = reinterpret_cast<PHKEY>(bad);
    WCHAR name[64];
    DWORD cch = 64;
    BYTE data[16];
    HKEY out = nullptr;
    // std::function lets lambdas of different types share one array. They capture by reference, so
    // the sizes reset in the loop are the ones each call sees. The cases that name "New" would
    // leave a key or value behind if a call made its change before finding the bad pointer. "Set:
    // size past the data" claims 0x10000000 bytes where just 4 can be read.
    const struct {
        const char* what;
        std::function<LONG()> call;
    } cases[] = {
        {"open: subkey", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, badName, 0, 0, &out); }},
        {"open: result", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBattery.c_str(), 0, 0, badKey); }},
        {"create: subkey",
         [&] { return RegCreateKeyExW(HKEY_LOCAL_MACHINE, badName, 0, nullptr, 0, 0, nullptr, &out, nullptr); }},
        {"create: result",
         [&] { return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, nullptr, 0, 0, nullptr, badKey, nullptr); }},
        {"create: disposition",
         [&] { return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, nullptr, 0, 0, nullptr, &out, bad); }},
        {"query: name", [&] { return RegQueryValueExW(key, badName, nullptr, &type, data, &size); }},
        {"query: type", [&] { return RegQueryValueExW(key, u"PollInterval", nullptr, bad, data, &size); }},
        {"query: data", [&] { return RegQueryValueExW(key, u"PollInterval", nullptr, &type, pages + 4096, &size); }},
        {"query: size", [&] { return RegQueryValueExW(key, u"PollInterval", nullptr, &type, data, bad); }},
        {"set: name", [&] { return RegSetValueExW(key, badName, 0, REG_DWORD, data, 4); }},
        {"set: data", [&] { return RegSetValueExW(key, u"New", 0, REG_BINARY, pages + 4096, 4); }},
        {"set: size past the data", [&] { return RegSetValueExW(key, u"New", 0, REG_BINARY, edge, 0x10000000); }},
        {"enumerate: name", [&] { return RegEnumValueW(key, 0, reinterpret_cast<LPWSTR>(bad), &cch, nullptr, &type, data, &size); }},
        {"enumerate: name size", [&] { return RegEnumValueW(key, 0, name, bad, nullptr, &type, data, &size); }},
        {"enumerate: data", [&] { return RegEnumValueW(key, 0, name, &cch, nullptr, &type, pages + 4096, &size); }},
        {"delete value: name", [&] { return RegDeleteValueW(key, badName); }},
        {"delete key: name", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, badName); }},
    };
    for (const auto& c : cases) {
        // Both sizes are in-out arguments that an earlier call may have overwritten. Resetting
        // them keeps the buffers large enough, so that the bad pointer is the one reason a call
        // can fail.
        cch = 64;
        size = 16;
        EXPECT_EQ(c.call(), ERROR_INVALID_PARAMETER) << c.what;
    }
    EXPECT_EQ(reg().SaveRegText(), before) << "nothing changed";
    // The key and its value are still usable after all the refused calls. size is still 16 from
    // the last round, since the delete cases do not touch it.
    EXPECT_EQ(RegQueryValueExW(key, u"PollInterval", nullptr, &type, data, &size), ERROR_SUCCESS);
    munmap(pages, 8192);
    RegCloseKey(key);
}

// A caller's name is read up to its terminator and no further: a name whose terminator
// is the last unit before an unreachable page is read whole, a long one across many
// pieces too, and one that runs into the unreachable page fails the call.
TEST_F(SvcRegistry, ANameIsReadUpToItsTerminatorAndNoFurther) {
    HKEY key = Create(kBattery);
    auto* pages = static_cast<BYTE*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + 4096, 4096, PROT_NONE), 0);
    auto* end = reinterpret_cast<WCHAR*>(pages + 4096);
    const std::u16string longName(300, u'n');
    // 300 characters and the terminator are 301 units, so the name starts 602 bytes before the
    // unreachable page and its terminator is the last unit in front of it.
    WCHAR* atEdge = end - (longName.size() + 1);
    std::memcpy(atEdge, longName.c_str(), (longName.size() + 1) * sizeof(WCHAR));
    DWORD v = 7, got = 0, size = sizeof got;
    EXPECT_EQ(RegSetValueExW(key, atEdge, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    // Queries with an ordinary copy of the name. This finds the value only if the call above
    // stored all 300 characters and not a shortened name.
    EXPECT_EQ(RegQueryValueExW(key, longName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(got, 7u);
    // Cleared so that the next check cannot pass on the 7 left by the first query.
    got = 0;
    EXPECT_EQ(RegQueryValueExW(key, atEdge, nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
    EXPECT_EQ(got, 7u);
    end[-1] = u'x';  // no terminator before the unreachable page now
    EXPECT_EQ(RegSetValueExW(key, atEdge, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_INVALID_PARAMETER);
    // No output is asked for, yet the name has to be read first, so the call still fails.
    EXPECT_EQ(RegQueryValueExW(key, atEdge, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // The shortest such name: the single unit 'x' can be read and the next one lies in the
    // unreachable page.
    EXPECT_EQ(RegQueryValueExW(key, end - 1, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    munmap(pages, 8192);
    RegCloseKey(key);
}

// Paths opened again and again lead to the key that is there now: missing, created,
// deleted and made again, through the platform functions and the controller's reads.
TEST_F(SvcRegistry, APathLeadsToTheKeyThatIsThereNow) {
    const std::u16string path = u"Cache\\Probe";
    // Closes the key at once and returns just the result code, so no handle is left open on a key
    // that is about to be deleted.
    auto open = [&](const std::u16string& p) {
        HKEY key = nullptr;
        const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, 0, &key);
        if (rc == ERROR_SUCCESS) RegCloseKey(key);
        return rc;
    };
    // The second round repeats the first after the key was deleted. A lookup result remembered
    // from round one, whether found or missing, would give a wrong answer there.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(open(path), ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(reg().KeyExists(path));
        // Tests that no value is returned at all, which is different from a value of 0.
        EXPECT_FALSE(reg().GetDword(path, u"Seen"));
        HKEY key = Create(path);
        EXPECT_EQ(open(u"cache\\PROBE"), ERROR_SUCCESS);
        EXPECT_TRUE(reg().KeyExists(path));
        DWORD v = 5;
        ASSERT_EQ(RegSetValueExW(key, u"Seen", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
        EXPECT_EQ(reg().GetDword(path, u"Seen"), 5u);
        RegCloseKey(key);
        // Deletes the parent, so Probe disappears although it is not named itself.
        ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Cache"), ERROR_SUCCESS);
    }
    // Setting a value creates the missing keys on its path, both Cache and Probe here.
    reg().SetDword(path, u"Seen", 9);  // made again by the controller
    EXPECT_EQ(open(path), ERROR_SUCCESS);
    EXPECT_EQ(reg().GetDword(path, u"Seen"), 9u);
}

TEST_F(SvcRegistry, CreateOpenEnumerateAndDelete) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A\\B\\C", 0, nullptr, 0, 0, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(reg().KeyExists(u"A\\B"));
    HKEY again = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"a\\b\\c", 0, nullptr, 0, 0, nullptr, &again, &disposition),
              ERROR_SUCCESS);
    // The lower-case path names the key made above, so it is opened and no second key is created.
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_NE(again, key) << "each open is its own handle";
    RegCloseKey(again);

    // Starts as a non-null value so that the check two lines down proves the failed open clears
    // the result.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\Nope", 0, 0, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);

    DWORD one = 1, two = 2;
    RegSetValueExW(key, u"First", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    RegSetValueExW(key, u"SecondLongerName", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4);
    RegSetValueExW(key, u"FIRST", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4);  // replaces, keeps the place

    WCHAR name[32];
    // On input cch counts characters with room for the terminator; on output it is the length
    // without it, hence 5 for "First". cb counts bytes.
    DWORD cch = 32, type = 0, data = 0, cb = 4;
    ASSERT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb), ERROR_SUCCESS);
    // Index 0 keeps the spelling "First" although the value was last written as "FIRST", while its
    // data is the new 2.
    EXPECT_EQ(std::u16string(name), u"First");
    EXPECT_EQ(cch, 5u);
    EXPECT_EQ(data, 2u);
    cch = 5;  // room for 4 characters and the terminator: too small for the second name
    EXPECT_EQ(RegEnumValueW(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    cch = 32;
    // The name fits this time, so the 2-byte data buffer is what makes the call return
    // ERROR_MORE_DATA. The size then tells the 4 bytes needed.
    cb = 2;
    EXPECT_EQ(RegEnumValueW(key, 1, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb),
              ERROR_MORE_DATA);
    EXPECT_EQ(cb, 4u);
    cch = 32;
    // Two values exist, at index 0 and 1, so index 2 is the first past the end. This result is
    // what ends an enumeration loop.
    EXPECT_EQ(RegEnumValueW(key, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    EXPECT_EQ(RegDeleteValueW(key, u"first"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"first"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg().ValueNames(u"A\\B\\C"), std::vector<std::u16string>{u"SecondLongerName"});

    // Deleting a key takes everything below it; a handle still open on it refuses use.
    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, 0, &parent), ERROR_SUCCESS);
    // The name is relative to the parent handle: "B" under A, together with C below it.
    EXPECT_EQ(RegDeleteKeyW(parent, u"B"), ERROR_SUCCESS);
    EXPECT_FALSE(reg().KeyExists(u"A\\B\\C"));
    // The handle is still a valid handle, but the key behind it is gone, so the error differs from
    // the one for a closed handle. It must still be closed, and that succeeds below.
    EXPECT_EQ(RegSetValueExW(key, u"X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), kErrorKeyDeleted);
    EXPECT_EQ(RegDeleteKeyW(parent, u"B"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    RegCloseKey(parent);
}

// Names a registry file could not carry are refused by the platform functions, so that
// whatever the registry holds saves and loads back unchanged; a UTF-16 registry file
// with such a name is refused like any other malformed file.
TEST_F(SvcRegistry, NamesWithoutATextFormAreRefused) {
    // One expected result serves twice, because each name is tried both as a key name and as a
    // value name.
    struct Case {
        const char* what;
        std::u16string name;
        LONG expect;
    };
    const Case cases[] = {
        {"a control character", u"a\tb", ERROR_INVALID_PARAMETER},
        {"a lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", ERROR_INVALID_PARAMETER},
        {"a lone low surrogate", std::u16string(u"a") + char16_t(0xDC00), ERROR_INVALID_PARAMETER},
        {"a reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, ERROR_INVALID_PARAMETER},
        {"a surrogate pair", std::u16string(u"a\U0001F50B"), ERROR_SUCCESS},
    };
    HKEY parent = Create(u"Names");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(parent, c.name.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr), c.expect);
        // The handle is set only in the case where the create is expected to succeed.
        if (key) RegCloseKey(key);
        DWORD one = 1;
        EXPECT_EQ(RegSetValueExW(parent, c.name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), c.expect);
    }
    RegCloseKey(parent);

    std::u16string text = std::u16string(u"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Bad") + char16_t(0xD800) + u"]\r\n";
    std::string bytes = "\xFF\xFE";
    // Written low byte first, to match the byte-order mark FF FE above.
    for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    auto err = reg().LoadRegText(bytes, "utf16.reg");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->line, 2);
    EXPECT_NE(err->message.find("not valid UTF-16"), std::string::npos) << err->message;
}

TEST_F(SvcRegistry, FlushWritesTheWholeRegistryToTheBackingFile) {
    ScratchDir dir;
    auto file = dir.path() / "hive.reg";
    HKEY key = Create(kBattery);
    DWORD count = 3;
    RegSetValueExW(key, u"CriticalSuspend", 0, REG_DWORD, reinterpret_cast<BYTE*>(&count), 4);
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);  // no backing file: nothing to write
    EXPECT_FALSE(std::filesystem::exists(file));

    reg().SetBackingFile(file);
    // Lies under another root than the key being flushed, so finding it in the file shows that a
    // flush is not limited to the handle's own key or root.
    reg().SetString(u"HKCU\\Other", u"Kept", u"too");
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    // The first flush counts too, although it had no file to write to.
    EXPECT_EQ(reg().FlushCount(), 2u);
    RegCloseKey(key);
    const std::string saved = ReadHostFile(file);
    // The value line must follow its key line directly, so the search also proves that the value
    // belongs to that key.
    EXPECT_NE(saved.find("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"CriticalSuspend\"=dword:00000003"),
              std::string::npos);
    EXPECT_NE(saved.find("[HKEY_CURRENT_USER\\Other]"), std::string::npos);
    EXPECT_EQ(saved, reg().SaveRegText());

    // The folder does not exist, so the file cannot be created and the flush reports a write
    // fault. The key was closed above, hence the call on the root.
    reg().SetBackingFile(dir.path() / "no-such-folder" / "hive.reg");
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_WRITE_FAULT);
}

TEST_F(SvcRegistry, OpenDeviceKeyFollowsTheActiveKey) {
    // Each Active key holds in "Key" the path of a driver key. 03 is the regular case, 04 points
    // to a key that does not exist, and 05 has a number where text is needed.
    reg().SetString(u"Drivers\\Active\\03", u"Key", kBattery);
    reg().SetString(u"Drivers\\Active\\04", u"Key", u"Drivers\\Missing");
    reg().SetDword(u"Drivers\\Active\\05", u"Key", 1);
    reg().Set(u"Drivers\\Active\\06", u"Key", RegValue{REG_SZ, Bytes(kBattery)});  // no terminator
    // Fills MAX_PATH units with text and leaves no unit for a terminator.
    reg().Set(u"Drivers\\Active\\07", u"Key", RegValue{REG_SZ, Bytes(std::u16string(MAX_PATH, u'k'))});
    reg().SetDword(kBattery, u"PollInterval", 250);

    // 06 differs from 03 only in the missing terminator and must still lead to the battery key;
    // reading PollInterval proves which key was opened.
    for (const char16_t* active : {u"Drivers\\Active\\03", u"Drivers\\Active\\06"}) {
        HKEY key = OpenDeviceKey(active);
        ASSERT_NE(key, nullptr) << U8(active);
        DWORD v = 0, size = 4;
        EXPECT_EQ(RegQueryValueExW(key, u"PollInterval", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(v, 250u) << U8(active);
        RegCloseKey(key);
    }
    // 99 was not created at all, so here the Active key itself is missing. All four failures look
    // the same to the caller: a null key.
    for (const char16_t* active : {u"Drivers\\Active\\04", u"Drivers\\Active\\05", u"Drivers\\Active\\07",
                                   u"Drivers\\Active\\99"})
        EXPECT_EQ(OpenDeviceKey(active), nullptr) << U8(active);
}

TEST_F(SvcRegistry, InjectedSetFailureChangesNothing) {
    HKEY key = Create(kBattery);
    // The failure is used up by the first matching set: the call below fails although it spells
    // the name in lower case, and the same set after it succeeds.
    reg().FailSetValue(kBattery, u"CriticalSuspend", ERROR_ACCESS_DENIED);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(key, u"criticalsuspend", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_FALSE(reg().Get(kBattery, u"CriticalSuspend"));
    EXPECT_EQ(RegSetValueExW(key, u"CriticalSuspend", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    RegCloseKey(key);
}

struct WatchCase {
    const char* name;
    bool subtree;
    DWORD filter;
    // A plain function pointer, so the lambdas in the table can capture nothing; they reach
    // kBattery because it is at namespace scope.
    void (*change)(Registry&);
    bool expectSignalled;
};
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class RegChangeFilter : public SvcRegistry, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(RegChangeFilter, SignalsOnlyMatchingChanges) {
    const WatchCase& c = GetParam();
    // The subkey exists before the watch starts. Writing Seed later is then purely a value change
    // and not the creation of a key, which would fall under the name filter.
    reg().SetDword(kBattery + u"\\Sub", u"Seed", 0);
    reg().SetDword(kBattery, u"Existing", 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBattery.c_str(), 0, 0, &key), ERROR_SUCCESS);
    HANDLE watch = CeFindFirstRegChange(key, c.subtree, c.filter);
    ASSERT_NE(watch, INVALID_HANDLE_VALUE);
    RegCloseKey(key);  // the watch outlives the key handle
    // A timeout of 0 just looks at the state. The watch must be quiet here, or the setup above
    // would be taken for the change under test.
    EXPECT_EQ(WaitForSingleObject(watch, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    c.change(reg());
    EXPECT_EQ(WaitForSingleObject(watch, 0) == WAIT_OBJECT_0, c.expectSignalled);
    EXPECT_TRUE(CeFindCloseRegChange(watch));
    // The first close used up the handle, so a second one fails.
    EXPECT_FALSE(CeFindCloseRegChange(watch));
}

// Rewriting a value with the same data counts as a change. The name filter reacts to new subkeys
// and the last-set filter to values, each ignoring the other's changes. Without the subtree flag a
// change in Sub is not seen, and with it a sibling key still is not. Deleting the parent signals
// the watch, as the watched key goes with it.
INSTANTIATE_TEST_SUITE_P(
    Svc, RegChangeFilter,
    ::testing::Values(
        WatchCase{"set_value", false, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) { r.SetDword(kBattery, u"BattLowThd", 10); }, true},
        WatchCase{"below_without_subtree", false, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) { r.SetDword(kBattery + u"\\Sub", u"Seed", 0); }, false},
        WatchCase{"same_data_again", false, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) { r.SetDword(kBattery, u"Existing", 1); }, true},
        WatchCase{"below_with_subtree", true, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) { r.SetDword(kBattery + u"\\Sub", u"Seed", 0); }, true},
        WatchCase{"delete_value", false, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) { r.RemoveValue(kBattery, u"Existing"); }, true},
        WatchCase{"other_key_and_missing_value", false, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) {
                      // Two changes that must both stay silent: a value under an unrelated key,
                      // and the removal of a value that does not exist.
                      r.SetDword(u"Elsewhere", u"x", 1);
                      r.RemoveValue(kBattery, u"Nothing");
                  },
                  false},
        WatchCase{"sibling_key", true, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) { r.SetDword(u"Drivers\\BuiltIn\\Other", u"x", 1); }, false},
        WatchCase{"new_subkey_name_filter", false, REG_NOTIFY_CHANGE_NAME,
                  [](Registry& r) { r.CreateKeyPath(kBattery + u"\\New"); }, true},
        WatchCase{"new_subkey_last_set_filter", false, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) { r.CreateKeyPath(kBattery + u"\\New"); }, false},
        WatchCase{"value_with_name_filter", false, REG_NOTIFY_CHANGE_NAME,
                  [](Registry& r) { r.SetDword(kBattery, u"x", 1); }, false},
        WatchCase{"watched_key_deleted", false, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) { r.RemoveKey(u"Drivers\\BuiltIn"); }, true},
        WatchCase{"reg_file_load", false, REG_NOTIFY_CHANGE_LAST_SET,
                  [](Registry& r) { r.LoadRegText("[HKLM\\Drivers\\BuiltIn\\Battery]\n\"A\"=dword:1\n"); }, true}),
    CaseName());

// The change generation moves with every change of a key or a value, whichever way it
// is made, and stands still on reads and on calls that change nothing: a reader that
// skips its lookups while it stands misses no change.
TEST_F(SvcRegistry, ChangeGenerationMovesWithEveryChangeOnly) {
    HKEY key = Create(kBattery);
    DWORD v = 1;
    // The entries run in order and build on each other: the deletes need A, B and the New key from
    // earlier entries, and would change nothing without them.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"platform set", [&] { RegSetValueExW(key, u"A", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4); }},
        {"same data again", [&] { RegSetValueExW(key, u"A", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4); }},
        {"controller set", [&] { reg().SetDword(kBattery, u"B", 2); }},
        {"platform delete", [&] { RegDeleteValueW(key, u"A"); }},
        {"controller delete", [&] { reg().RemoveValue(kBattery, u"B"); }},
        {"key created", [&] { reg().CreateKeyPath(kBattery + u"\\New"); }},
        {"key deleted", [&] { reg().RemoveKey(kBattery + u"\\New"); }},
        {"file loaded", [&] { reg().LoadRegText("[HKLM\\Drivers\\BuiltIn\\Battery]\n\"C\"=dword:1\n"); }},
    };
    for (const auto& [what, change] : changes) {
        // Read afresh for each entry, so every change must move the number by itself. How far it
        // moves is left open.
        const uint64_t before = reg().ChangeGeneration();
        change();
        EXPECT_GT(reg().ChangeGeneration(), before) << what;
    }
    const uint64_t still = reg().ChangeGeneration();
    // With "*" as the name, the failure applies to the set of A below.
    reg().FailSetValue(kBattery, u"*", ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(key, u"A", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(reg().RemoveValue(kBattery, u"Missing"));
    // The key already exists, so creating its path again is no change.
    reg().CreateKeyPath(kBattery);
    EXPECT_TRUE(reg().GetDword(kBattery, u"C"));
    // Counts the value changes of this key: A set twice, B set, A and B deleted, C loaded, which
    // makes 6. Creating and deleting the New subkey adds nothing, and neither does the refused
    // set.
    EXPECT_EQ(reg().ValueChanges(kBattery), 6u);
    EXPECT_EQ(reg().ChangeGeneration(), still);
    RegCloseKey(key);
}

TEST_F(SvcRegistry, FirstRegChangeRefusesBadArguments) {
    // A filter of 0 selects no kind of change, so the watch could not be signalled and is refused.
    EXPECT_EQ(CeFindFirstRegChange(HKEY_LOCAL_MACHINE, FALSE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CeFindFirstRegChange(reinterpret_cast<HKEY>(0x1234), FALSE, REG_NOTIFY_CHANGE_LAST_SET),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CeFindNextRegChange(reinterpret_cast<HANDLE>(0x1234)));
}

// The driver's registry watcher: a simulated thread blocked on the notification wakes
// once per change burst, re-arms and waits again.
struct Watcher {
    // The test creates and closes both handles; the thread merely waits on them. The vectors are
    // filled by the thread and read by the test after Advance returns.
    HANDLE notify = nullptr;
    HANDLE quit = nullptr;
    std::vector<uint64_t> wakeTimes;
    std::vector<DWORD> seenValues;
};

DWORD WatcherThread(LPVOID p) {
    auto* w = static_cast<Watcher*>(p);
    // When several handles are signalled, the wait returns the lowest index. With quit first, a
    // request to stop wins over a pending change.
    HANDLE handles[] = {w->quit, w->notify};
    // Continues only for index 1, the notification. The quit event or a failed wait ends the loop
    // and with it the thread.
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        w->wakeTimes.push_back(System::Current().kernel().clock().NowMs());
        // Re-armed before the value is read. A change made after this point then causes another
        // wake-up; in the opposite order, a change between the read and the re-arm could go
        // unnoticed.
        CeFindNextRegChange(w->notify);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery", 0, 0, &key) == ERROR_SUCCESS) {
            DWORD v = 0, size = 4;
            // Nothing is recorded when the value is absent, so seenValues can be shorter than
            // wakeTimes.
            if (RegQueryValueExW(key, u"BattLowThd", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) ==
                ERROR_SUCCESS)
                w->seenValues.push_back(v);
            RegCloseKey(key);
        }
    }
    return 0;
}

TEST_F(SvcRegistry, ChangeNotificationWakesAWaitingThread) {
    HKEY key = Create(kBattery);
    Watcher w;
    w.notify = CeFindFirstRegChange(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET);
    w.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RegCloseKey(key);
    HANDLE thread = CreateThread(nullptr, 0, WatcherThread, &w, 0, nullptr);
    // Lets the thread start and block in its wait. No change has been made yet, so a full second
    // passes without a wake-up.
    k().Advance(std::chrono::milliseconds(1000));
    EXPECT_TRUE(w.wakeTimes.empty());

    // Made at 1000 ms of simulated time. The watcher runs during the next Advance and records that
    // time, as it wakes before the clock moves on.
    reg().SetDword(kBattery, u"BattLowThd", 15);
    k().Advance(std::chrono::milliseconds(500));
    // Two changes before the watcher runs make one wake-up; it reads the latest value.
    reg().SetDword(kBattery, u"BattLowThd", 20);
    reg().SetDword(kBattery, u"BattLowThd", 25);
    k().Advance(std::chrono::milliseconds(500));
    // The second wake-up is at 1500, when both later changes were made. The value 20 is missing
    // from seenValues because 25 had replaced it before the watcher ran.
    EXPECT_EQ(w.wakeTimes, (std::vector<uint64_t>{1000, 1500}));
    EXPECT_EQ(w.seenValues, (std::vector<DWORD>{15, 25}));

    SetEvent(w.quit);
    // Lets the thread see the quit event and return. It must be finished before the test ends, as
    // it works on w, which lives on this function's stack.
    k().Settle();
    // A thread handle is signalled once its thread has ended, so a wait of 0 is enough to prove
    // it.
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    CloseHandle(w.quit);
    EXPECT_TRUE(CeFindCloseRegChange(w.notify));
}

}  // namespace
}  // namespace sim::ce::test
