// The message template formatter against ordinary and hostile templates.

#include "core/TemplateFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quiv::test {
namespace {

// Which arguments a message supplies: none, the name, or the name followed by the code.
enum class Use { None, Name, NameAndCode };

struct Case {
    const char* format;
    Use use;
    const char* expected;
};

// Formats into a buffer with 16 guard characters behind the size told to the formatter, then
// checks that they are still '#' and that the returned length is that of the text. size must be at
// least 1, since strlen needs the terminator; size 0 is tested apart below.
std::string Format(const char* format, Use use, const char* name, std::uint32_t code, std::size_t size = 512) {
    std::vector<char> out(size + 16, '#');
    std::size_t length = 0;
    switch (use) {
    case Use::None: length = FormatTemplate(out.data(), size, format); break;
    case Use::Name: length = FormatTemplate(out.data(), size, format, name); break;
    case Use::NameAndCode: length = FormatTemplate(out.data(), size, format, name, code); break;
    }
    EXPECT_EQ(length, std::strlen(out.data())) << format;
    for (std::size_t i = size; i < out.size(); ++i) EXPECT_EQ('#', out[i]) << "written beyond the buffer: " << format;
    return std::string(out.data(), length);
}

TEST(TemplateFormat, ExpandsOnlyWhatTheUseGives) {
    // Arguments are taken in order, the name by the first conversion and the code by the second; a
    // conversion that does not fit its argument, or has none left, is printed as written. The name
    // has 13 characters, so %12s adds nothing and %16s pads with 3 spaces. 12029 is 2efd in
    // hexadecimal and 27375 in octal.
    const Case cases[] = {
        {"Ready", Use::None, "Ready"},
        {"", Use::None, ""},
        {"100%% done", Use::None, "100% done"},
        {"%%s", Use::Name, "%s"},
        {"%s", Use::None, "%s"},
        {"%d files", Use::None, "%d files"},
        {"50% done", Use::None, "50% done"},      // "% d" is a conversion, and there is no argument
        {"trailing %", Use::None, "trailing %"},
        {"%", Use::None, "%"},
        {"Applying %s", Use::Name, "Applying patch0347.cvf"},
        {"%s and %s", Use::Name, "patch0347.cvf and %s"},
        {"[%12s]", Use::Name, "[patch0347.cvf]"},
        {"[%16s]", Use::Name, "[   patch0347.cvf]"},
        {"[%-16s]", Use::Name, "[patch0347.cvf   ]"},
        {"[%.5s]", Use::Name, "[patch]"},
        {"%d", Use::Name, "%d"},                  // a number conversion for the name
        {"%s: error %d", Use::NameAndCode, "patch0347.cvf: error 12029"},
        {"%s: error %u", Use::NameAndCode, "patch0347.cvf: error 12029"},
        {"%s %lu", Use::NameAndCode, "patch0347.cvf 12029"},
        {"%s %x %X", Use::NameAndCode, "patch0347.cvf 2efd %X"},
        {"%s %#x", Use::NameAndCode, "patch0347.cvf 0x2efd"},
        {"%s %08d", Use::NameAndCode, "patch0347.cvf 00012029"},
        {"%s %-7d|", Use::NameAndCode, "patch0347.cvf 12029  |"},
        {"%s %+d", Use::NameAndCode, "patch0347.cvf +12029"},
        {"%s %o", Use::NameAndCode, "patch0347.cvf 27375"},
        {"%s %.7i", Use::NameAndCode, "patch0347.cvf 0012029"},
        {"%d %s", Use::NameAndCode, "%d %s"},     // each conversion takes its argument's place
        {"%s %s", Use::NameAndCode, "patch0347.cvf %s"},
        {"%s %d %d", Use::NameAndCode, "patch0347.cvf 12029 %d"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Format(c.format, c.use, "patch0347.cvf", 12029)) << c.format;
}

TEST(TemplateFormat, PrintsHostileConversionsLiterally) {
    // Conversions without a matching argument, in a form the formatter does not take, or without a
    // proper end must come out character for character. With printf, %n would write to memory and
    // a surplus %s would read an argument that was never passed.
    const Case cases[] = {
        {"%n", Use::None, "%n"},
        {"%s%n", Use::Name, "f.cvf%n"},
        {"%s %n", Use::NameAndCode, "f.cvf %n"},
        {"%s %hn", Use::NameAndCode, "f.cvf %hn"},
        {"%p %p %p", Use::None, "%p %p %p"},
        {"%s %p", Use::NameAndCode, "f.cvf %p"},
        {"%x%x%x%x%s%s%s%s", Use::None, "%x%x%x%x%s%s%s%s"},
        {"%s %s %s %s %s", Use::Name, "f.cvf %s %s %s %s"},
        {"%c", Use::Name, "%c"},
        {"%s %f", Use::NameAndCode, "f.cvf %f"},
        {"%s %e %g %a", Use::NameAndCode, "f.cvf %e %g %a"},
        {"%ls", Use::Name, "%ls"},
        {"%hs", Use::Name, "%hs"},
        {"%s %lld", Use::NameAndCode, "f.cvf %lld"},
        {"%s %hd", Use::NameAndCode, "f.cvf %hd"},
        {"%s %hhd", Use::NameAndCode, "f.cvf %hhd"},
        {"%s %zd", Use::NameAndCode, "f.cvf %zd"},
        {"%s %jd", Use::NameAndCode, "f.cvf %jd"},
        {"%*s", Use::Name, "%*s"},
        {"%.*s", Use::Name, "%.*s"},
        {"%s %*d", Use::NameAndCode, "f.cvf %*d"},
        {"%1$s", Use::Name, "%1$s"},
        {"%0s", Use::Name, "%0s"},
        {"%#s", Use::Name, "%#s"},
        {"%+s", Use::Name, "%+s"},
        {"%s %#d", Use::NameAndCode, "f.cvf %#d"},
        {"%s %+u", Use::NameAndCode, "f.cvf %+u"},
        {"%99999s", Use::Name, "%99999s"},
        {"%.99999s", Use::Name, "%.99999s"},
        {"%s %2147483648d", Use::NameAndCode, "f.cvf %2147483648d"},
        {"%I64d", Use::NameAndCode, "%I64d"},
        {"%y%k", Use::Name, "%y%k"},
        {"%5%", Use::None, "%5%"},
        {"%-", Use::Name, "%-"},
        {"%10", Use::Name, "%10"},
        {"%l", Use::NameAndCode, "%l"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Format(c.format, c.use, "f.cvf", 7)) << c.format;
}

TEST(TemplateFormat, ShowsTheCodeAsPrintfWould) {
    // The code is an unsigned 32-bit number, and %d and %i show the same bits as signed:
    // 0xFFFFFFFF gives -1 and 0x80000000 the lowest value.
    EXPECT_EQ("x -1", Format("%s %d", Use::NameAndCode, "x", 0xFFFFFFFFu));
    EXPECT_EQ("x 4294967295", Format("%s %u", Use::NameAndCode, "x", 0xFFFFFFFFu));
    EXPECT_EQ("x -2147483648", Format("%s %i", Use::NameAndCode, "x", 0x80000000u));
    EXPECT_EQ("x ffffffff", Format("%s %lx", Use::NameAndCode, "x", 0xFFFFFFFFu));
    EXPECT_EQ(" 0", Format("%s %u", Use::NameAndCode, "", 0));
    // A null name prints like an empty one.
    EXPECT_EQ("[]", Format("[%s]", Use::Name, nullptr, 0));
}

TEST(TemplateFormat, CutsTheOutputToTheBuffer) {
    const std::string a255(255, 'a');
    // A size of 256 leaves room for 255 characters and the terminator, so the run of a's fills it
    // and nothing of the name follows.
    EXPECT_EQ(a255, Format((a255 + "%s").c_str(), Use::Name, "tail", 0, 256));
    EXPECT_EQ(a255, Format((a255 + "bbbb").c_str(), Use::None, "", 0, 256));
    // A width beyond the buffer is still accepted and only the output is cut: 511 of the 4094
    // padding spaces fit, and the x is lost.
    EXPECT_EQ(std::string(511, ' '), Format("%4095s", Use::Name, "x", 0, 512));
    EXPECT_EQ(std::string(200, ' ') + "x", Format("%201s", Use::Name, "x", 0, 256));
    // 600 percent signs are 300 pairs, each printed as one sign, of which 255 fit.
    EXPECT_EQ(std::string(255, '%'), Format(std::string(600, '%').c_str(), Use::None, "", 0, 256));
    EXPECT_EQ("abc", Format("abcdef", Use::None, "", 0, 4));
    EXPECT_EQ("", Format("abcdef", Use::None, "", 0, 1));

    // With size 0 not even a terminator may be written.
    char untouched = '#';
    EXPECT_EQ(0u, FormatTemplate(&untouched, 0, "abc"));
    EXPECT_EQ('#', untouched);
    char out[8];
    EXPECT_EQ(0u, FormatTemplate(out, sizeof out, nullptr));
    EXPECT_STREQ("", out);
}

TEST(TemplateFormat, JoinsTheFourLinesOfTheErrorMessage) {
    char joined[kMessageTextSize];
    // 15 letters, three separators of 4 characters and the closing space make 28.
    EXPECT_EQ(28u, JoinMessageLines(joined, "one", "two", "three", "four"));
    EXPECT_STREQ("one \r\n two \r\n three \r\n four ", joined);
    // A null line counts as an empty one; the separators stay.
    JoinMessageLines(joined, "", nullptr, "", "");
    EXPECT_STREQ(" \r\n  \r\n  \r\n  ", joined);

    const std::string line(200, 'l');
    // 4 times 200 letters plus 13 characters of spacing make 813, cut to 511 and the terminator.
    EXPECT_EQ(511u, JoinMessageLines(joined, line.c_str(), line.c_str(), line.c_str(), line.c_str()));
    EXPECT_EQ(511u, std::strlen(joined));

    // The lines are joined first and formatted afterwards, so %s in the first line and %u in the
    // second take the name and the code in order, as in a single template.
    JoinMessageLines(joined, "Download of %s failed.", "Error code %u.", "Check your connection.", "");
    EXPECT_EQ("Download of patch0347.cvf failed. \r\n Error code 12007. \r\n Check your connection. \r\n  ",
              Format(joined, Use::NameAndCode, "patch0347.cvf", 12007));
}

}  // namespace
}  // namespace quiv::test
